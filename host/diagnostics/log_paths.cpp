/*
 * Builds lists of log file paths from folder values. The std::wstring versions are for start-up,
 * and the FixedPath versions copy into fixed buffers for the crash path. Joining drops the
 * folder's trailing separators and puts one backslash between the parts. A duplicate, compared
 * ignoring case, is dropped, so the first occurrence keeps its place in the writing order.
 */
#include "host/diagnostics/log_paths.h"

#include <cwctype>

namespace vexa::host {
namespace {

constexpr std::wstring_view kBootstrapFile = L"vexaapp-bootstrap.log";
constexpr std::wstring_view kAppLogInProfile = L"vexaapp\\logs\\vexaapp.log";

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Appends `path` unless an equal one (ignoring case) is already listed.
void AddUnique(std::vector<std::wstring>& list, std::wstring path) {
  for (const auto& existing : list) {
    if (SamePathIgnoringCase(existing, path)) return;
  }
  list.push_back(std::move(path));
}

void AddJoined(std::vector<std::wstring>& list, const std::optional<std::wstring>& folder, std::wstring_view relative) {
  if (folder) AddUnique(list, JoinPath(*folder, relative));
}

}  // namespace

std::optional<std::wstring> UsableFolder(std::optional<std::wstring> value) {
  // An empty or over-long value is dropped whole, never truncated.
  if (!value || value->empty() || value->size() > kMaxFolderChars) return std::nullopt;
  return value;
}

bool FixedPath::Assign(std::wstring_view value) {
  // The path is cleared first, so a failed Assign leaves it empty. The >= check keeps one slot for
  // the NUL, so at most 319 characters fit.
  length = 0;
  text[0] = L'\0';
  if (value.size() >= kFixedPathChars) return false;
  value.copy(text, value.size());
  length = value.size();
  text[length] = L'\0';
  return true;
}

bool JoinPathInto(std::wstring_view folder, std::wstring_view relative, FixedPath& out) {
  while (!folder.empty() && IsSeparator(folder.back())) folder.remove_suffix(1);
  const bool separator = relative.empty() || !IsSeparator(relative.front());
  const size_t length = folder.size() + (separator ? 1 : 0) + relative.size();
  if (length >= kFixedPathChars) {
    out.Assign({});
    return false;
  }
  folder.copy(out.text, folder.size());
  size_t at = folder.size();
  if (separator) out.text[at++] = L'\\';
  relative.copy(out.text + at, relative.size());
  out.length = length;
  out.text[length] = L'\0';
  return true;
}

std::wstring JoinPath(std::wstring_view folder, std::wstring_view relative) {
  while (!folder.empty() && IsSeparator(folder.back())) folder.remove_suffix(1);
  std::wstring joined(folder);
  if (relative.empty() || !IsSeparator(relative.front())) joined += L'\\';
  joined += relative;
  return joined;
}

size_t LastSeparator(std::wstring_view path) { return path.find_last_of(L"\\/"); }

std::optional<std::wstring> FolderOf(std::wstring_view path) {
  size_t cut = LastSeparator(path);
  if (cut == std::wstring_view::npos) return std::nullopt;
  return std::wstring(path.substr(0, cut));
}

bool SamePathIgnoringCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Letters are folded one character at a time with towlower. A "\" and a "/" at the same
    // position still differ.
    if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) {
      return false;
    }
  }
  return true;
}

void BootstrapLogFilesInto(const LogFolderViews& folders, FixedPathList& out) {
  out.count = 0;
  auto add = [&out](std::optional<std::wstring_view> folder, std::wstring_view relative) {
    if (!folder) return;
    // The candidate is built straight into the next free slot. It is kept only by incrementing
    // count, so a duplicate or a join that does not fit leaves the slot to be overwritten.
    FixedPath& slot = out.items[out.count];
    if (!JoinPathInto(*folder, relative, slot)) return;
    for (size_t i = 0; i < out.count; ++i) {
      if (SamePathIgnoringCase(out.items[i].view(), slot.view())) return;
    }
    ++out.count;
  };
  add(folders.temp, kBootstrapFile);
  add(folders.local_app_data, L"vexaapp\\logs\\vexaapp-bootstrap.log");
  if (folders.executable_path) {
    const size_t cut = LastSeparator(*folders.executable_path);
    // A bare executable name with no separator adds no third bootstrap file.
    if (cut != std::wstring_view::npos) add(folders.executable_path->substr(0, cut), L"logs\\vexaapp-bootstrap.log");
  }
}

std::vector<std::wstring> BootstrapLogFiles(const LogFolders& folders) {
  auto view = [](const std::optional<std::wstring>& value) -> std::optional<std::wstring_view> {
    if (!value) return std::nullopt;
    return std::wstring_view(*value);
  };
  FixedPathList list;
  // Wrapping the owned strings as views makes both lists come from the same logic, so a path too
  // long for a FixedPath is absent here too.
  BootstrapLogFilesInto({view(folders.temp), view(folders.local_app_data), view(folders.executable_path)}, list);
  std::vector<std::wstring> files;
  for (size_t i = 0; i < list.count; ++i) files.emplace_back(list.items[i].view());
  return files;
}

std::vector<std::wstring> ApplicationLogTargets(const LogFolders& folders) {
  std::vector<std::wstring> targets;
  AddJoined(targets, folders.temp, kBootstrapFile);
  AddJoined(targets, folders.temp, L"vexaapp.log");
  if (folders.local_app_data) {
    AddJoined(targets, folders.local_app_data, kAppLogInProfile);
  } else if (folders.user_profile) {
    AddJoined(targets, folders.user_profile, L"AppData\\Local\\vexaapp\\logs\\vexaapp.log");
  } else {
    AddJoined(targets, folders.temp, kAppLogInProfile);
  }
  AddJoined(targets, folders.app_data, kAppLogInProfile);
  AddJoined(targets, folders.program_data, kAppLogInProfile);
  if (folders.executable_path) {
    if (auto exe_folder = FolderOf(*folders.executable_path)) {
      AddJoined(targets, exe_folder, L"logs\\vexaapp.log");
    } else {
      // An executable path with no separator gives a relative target.
      AddUnique(targets, L"logs\\vexaapp.log");
    }
  }
  return targets;
}

bool FallbackLogFileInto(std::optional<std::wstring_view> temp, FixedPath& out) {
  // The output is cleared so a caller never finds a stale path in it.
  if (!temp) {
    out.Assign({});
    return false;
  }
  return JoinPathInto(*temp, kBootstrapFile, out);
}

}  // namespace vexa::host
