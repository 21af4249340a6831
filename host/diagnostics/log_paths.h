#pragma once
// Which files the host's log lines go to. Plain decisions over folder values that the
// Windows layer reads (temporary folder, environment variables, executable path); no
// OS calls, so every fallback is testable natively.
//
// A folder value is usable only when the call that returned it reported 1 to 259
// characters; the Windows layer passes every raw value through UsableFolder().
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::host {

inline constexpr size_t kMaxFolderChars = 259;

// `value` when its length is 1 to 259 characters, otherwise nothing.
std::optional<std::wstring> UsableFolder(std::optional<std::wstring> value);

// The folder values the log targets are built from; nothing where the value is unusable.
struct LogFolders {
  std::optional<std::wstring> temp;             // GetTempPathW
  std::optional<std::wstring> local_app_data;   // LOCALAPPDATA
  std::optional<std::wstring> user_profile;     // USERPROFILE
  std::optional<std::wstring> app_data;         // APPDATA
  std::optional<std::wstring> program_data;     // ProgramData
  std::optional<std::wstring> executable_path;  // full path of the running executable
};

// Folder values as views of buffers the caller owns; the crash path fills them from
// fixed arrays so that nothing is allocated.
struct LogFolderViews {
  std::optional<std::wstring_view> temp;
  std::optional<std::wstring_view> local_app_data;
  std::optional<std::wstring_view> executable_path;
};

// A path in a fixed buffer, NUL-terminated; for code that must not allocate.
inline constexpr size_t kFixedPathChars = 320;  // a usable folder (259) and any relative part
struct FixedPath {
  wchar_t text[kFixedPathChars] = {};
  size_t length = 0;
  // False (and the path left empty) when `value` does not fit.
  bool Assign(std::wstring_view value);
  std::wstring_view view() const { return {text, length}; }
};

// Up to three paths, as the bootstrap log files need.
struct FixedPathList {
  FixedPath items[3];
  size_t count = 0;
};

// Trailing "\" and "/" of `folder` are dropped; a "\" goes between the two parts unless
// `relative` starts with a separator.
std::wstring JoinPath(std::wstring_view folder, std::wstring_view relative);

// JoinPath into a fixed buffer; false (and `out` empty) when the result does not fit.
bool JoinPathInto(std::wstring_view folder, std::wstring_view relative, FixedPath& out);

// Position of the last "\" or "/" in `path`, or npos.
size_t LastSeparator(std::wstring_view path);

// `path` cut before its last separator; nothing when it holds none.
std::optional<std::wstring> FolderOf(std::wstring_view path);

// Paths compare equal ignoring the case of letters; no other normalisation.
bool SamePathIgnoringCase(std::wstring_view a, std::wstring_view b);

// The bootstrap log files, in writing order, without duplicates.
std::vector<std::wstring> BootstrapLogFiles(const LogFolders& folders);
// The same list without allocating: a path that does not fit the buffer is left out.
void BootstrapLogFilesInto(const LogFolderViews& folders, FixedPathList& out);

// The application log targets, in writing order, without duplicates.
std::vector<std::wstring> ApplicationLogTargets(const LogFolders& folders);

// The last-resort file for a tagged line that no application target accepted.
// False when the temporary folder is unusable (or the path does not fit).
bool FallbackLogFileInto(std::optional<std::wstring_view> temp, FixedPath& out);

}  // namespace vexa::host
