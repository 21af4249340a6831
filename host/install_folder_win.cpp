/*
 * Checks the install folder before the window exists. RunPreflightDiagnostics finds the
 * executable's own folder and reports each bundle file there as present or missing, and logs the
 * current directory. It only reports. InstallFolderComplete is the check that start-up acts on. It
 * looks the files up relative to the current directory, which start-up tries to set to the
 * executable's folder before this runs.
 */
#include "host/install_folder_win.h"

#include <windows.h>

#include <string>

#include "common/utf.h"
#include "host/console_win.h"
#include "host/diagnostics/log_files.h"
#include "host/diagnostics/log_paths.h"

namespace vexa::host {
namespace {

struct BundleFile {
  const wchar_t* relative_path;
  const char* label;
};

constexpr BundleFile kPreflightFiles[] = {
    {L"data\\icudtl.dat", "icudtl.dat"},
    {L"flutter_windows.dll", "flutter_windows.dll"},
    {L"core.dll", "core.dll"},
};

void Report(const std::string& message) {
  LogNative("preflight", message.c_str());
  ConsoleEcho(message.c_str());
}

}  // namespace

void RunPreflightDiagnostics() {
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // Zero means failure, and a length of MAX_PATH means the path was cut short, so in both cases
  // nothing is checked.
  if (length == 0 || length >= MAX_PATH) {
    LogNative("preflight", "GetModuleFileNameW failed");
    return;
  }
  // When FolderOf gives nothing, the prefix is empty. Each path then starts with "\", which
  // Windows reads from the root of the current drive.
  const std::wstring exe_folder = FolderOf(std::wstring_view(path, length)).value_or(std::wstring());

  wchar_t cwd[MAX_PATH];
  DWORD cwd_length = GetCurrentDirectoryW(MAX_PATH, cwd);
  // Zero means failure, and a result of MAX_PATH or more is the buffer size the path would need,
  // so only a path that fits is logged.
  if (cwd_length >= 1 && cwd_length < MAX_PATH) {
    std::string message = "cwd=" + WideToUtf8(std::wstring_view(cwd, cwd_length)).value_or("");
    LogNative("preflight", message.c_str());
  }

  for (const auto& file : kPreflightFiles) {
    const std::wstring full = exe_folder + L"\\" + file.relative_path;
    if (GetFileAttributesW(full.c_str()) != INVALID_FILE_ATTRIBUTES) {
      Report(std::string(file.label) + " ok");
    } else {
      // GetLastError is read while the message is built, before Report runs, so the code is the
      // one from the failed attribute lookup.
      Report(std::string(file.label) + " missing err=" + std::to_string(GetLastError()));
    }
  }
}

// Unlike the preflight, this check leaves out core.dll and uses relative paths.
bool InstallFolderComplete() {
  return GetFileAttributesW(L"data\\icudtl.dat") != INVALID_FILE_ATTRIBUTES &&
         GetFileAttributesW(L"flutter_windows.dll") != INVALID_FILE_ATTRIBUTES;
}

}  // namespace vexa::host
