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

void AddJoined(std::vector<std::wstring>& list, const std::optional<std::wstring>& folder,
               std::wstring_view relative) {
  if (folder) AddUnique(list, JoinPath(*folder, relative));
}

}  // namespace

std::optional<std::wstring> UsableFolder(std::optional<std::wstring> value) {
  if (!value || value->empty() || value->size() > kMaxFolderChars) return std::nullopt;
  return value;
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
    if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::vector<std::wstring> BootstrapLogFiles(const LogFolders& folders) {
  std::vector<std::wstring> files;
  AddJoined(files, folders.temp, kBootstrapFile);
  AddJoined(files, folders.local_app_data, L"vexaapp\\logs\\vexaapp-bootstrap.log");
  if (folders.executable_path) {
    AddJoined(files, FolderOf(*folders.executable_path), L"logs\\vexaapp-bootstrap.log");
  }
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
      AddUnique(targets, L"logs\\vexaapp.log");
    }
  }
  return targets;
}

std::optional<std::wstring> FallbackLogFile(const LogFolders& folders) {
  if (!folders.temp) return std::nullopt;
  return JoinPath(*folders.temp, kBootstrapFile);
}

}  // namespace vexa::host
