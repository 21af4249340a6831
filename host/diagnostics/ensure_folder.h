#pragma once
// Creating the folder a log file lives in, with any missing parents. The folder
// creation itself is a seam (CreateDirectoryW on Windows, a fake in tests), so the
// recursion and its error handling are plain code. Nothing here allocates (the crash
// line is written through it): the folder is copied into one fixed buffer, and parents
// are handed to `create` by cutting that buffer in place.
#include <cstdint>
#include <functional>
#include <string_view>

namespace vexa::host {

inline constexpr uint32_t kErrorPathNotFound = 3;       // ERROR_PATH_NOT_FOUND
inline constexpr uint32_t kErrorAlreadyExists = 183;    // ERROR_ALREADY_EXISTS
inline constexpr uint32_t kErrorBadPathname = 161;      // ERROR_BAD_PATHNAME
inline constexpr uint32_t kErrorFilenameTooLong = 206;  // ERROR_FILENAME_EXCED_RANGE

inline constexpr uint32_t kErrorFileExists = 80;  // ERROR_FILE_EXISTS

// Creates one folder, given as a NUL-terminated path; returns 0 or the Windows error code.
// ERROR_ALREADY_EXISTS means a folder is there already; a file (or anything else that is
// not a folder) in the way is ERROR_FILE_EXISTS, an error.
using CreateFolderFn = std::function<uint32_t(const wchar_t* folder)>;

// Makes sure `folder` exists, creating missing parents when creation reports
// ERROR_PATH_NOT_FOUND. Returns 0, or the error code of the step that failed
// (ERROR_BAD_PATHNAME when no parent is left to create, ERROR_FILENAME_EXCED_RANGE for
// a folder longer than the fixed buffer).
[[nodiscard]] uint32_t EnsureFolder(std::wstring_view folder, const CreateFolderFn& create);

// Makes sure the folder part of `file_path` exists. A path without a separator needs no
// folder; a path whose only separator is its first character fails.
[[nodiscard]] uint32_t EnsureFolderOf(std::wstring_view file_path, const CreateFolderFn& create);

// Whether a folder, given NUL-terminated, is a link (a junction or a symbolic link).
using IsLinkFn = std::function<bool(const wchar_t* folder)>;

// True when the folder of `file_path` or the folder above it is a link. The shared data
// folder (%ProgramData%\vexaapp\logs) is written by every user: a link one of them put
// in the place of either folder would take the lines, and what the uninstall removes,
// elsewhere, so the host writes no line there then. Allocates nothing.
[[nodiscard]] bool FolderOrParentIsLink(std::wstring_view file_path, const IsLinkFn& is_link);

}  // namespace vexa::host
