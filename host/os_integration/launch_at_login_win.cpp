/*
 * Turns the host's start at logon on and off through a Run value under HKEY_CURRENT_USER: enabling
 * stores the quoted path of the running executable, disabling deletes the value, and the check
 * asks LaunchValueReadsOn about what is stored.
 */
#include "host/os_integration/launch_at_login.h"

#include <windows.h>

#include <string>

#include "host/os_integration/launch_command.h"
#include "common/win/reg_key.h"
#include "host/os_integration/wide_text_win.h"

namespace vexa::osint {
namespace {

constexpr size_t kRunValueReadBytes = 1040;

std::wstring RunningExecutablePath() {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // Zero means failure and MAX_PATH means a truncated path; either yields empty, so enabling
  // returns false.
  if (length == 0 || length >= MAX_PATH) return {};
  return std::wstring(path, length);
}

}  // namespace

bool IsLaunchAtLoginEnabled() {
  win::RegKey run;
  if (run.Open(HKEY_CURRENT_USER, kRunKey, KEY_READ) != ERROR_SUCCESS) return false;
  std::wstring stored;
  if (run.ReadText(kRunValueName, kRunValueReadBytes, &stored) != ERROR_SUCCESS) return false;
  return LaunchValueReadsOn(ToU16(stored));
}

bool SetLaunchAtLoginEnabled(bool enabled) {
  win::RegKey run;
  if (run.Open(HKEY_CURRENT_USER, kRunKey, KEY_SET_VALUE) != ERROR_SUCCESS) return false;
  if (!enabled) {
    const LONG status = run.DeleteValue(kRunValueName);
    // An already absent value counts as off.
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
  }
  const std::wstring executable = RunningExecutablePath();
  if (executable.empty()) return false;
  return run.WriteText(kRunValueName, ToWide(LaunchCommandFor(ToU16(executable)))) == ERROR_SUCCESS;
}

}  // namespace vexa::osint
