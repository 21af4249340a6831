/*
 * Checks the helper service through the service control manager and, when it is not up, runs its
 * installer elevated. FindHelperExecutable derives the installer's path from the host's own module
 * path. RunElevated blocks until that program exits. EnsureHelperServiceWith ties these together,
 * checking once before the install and once after it.
 */
#include "host/os_integration/helper_service.h"

#include <windows.h>
#include <shellapi.h>

#include <memory>

#include "common/win/unique_handle.h"
#include "host/os_integration/helper_location.h"
#include "host/os_integration/wide_text_win.h"

namespace vexa::osint {
namespace {

using ServiceHandle = win::UniqueServiceHandle;
using OwnedHandle = win::UniqueHandle;

}  // namespace

bool IsHelperServiceRunning() {
  // Every failure, from opening the manager to the status query, counts as not running.
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return false;
  const std::wstring name = ToWide(kHelperServiceName);
  ServiceHandle service(OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_STATUS));
  if (!service) return false;
  SERVICE_STATUS_PROCESS status = {};
  DWORD needed = 0;
  // The buffer is exactly one SERVICE_STATUS_PROCESS, which is what SC_STATUS_PROCESS_INFO fills.
  if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof(status),
                            &needed)) {
    return false;
  }
  return IsServiceStateUp(status.dwCurrentState);
}

std::optional<std::wstring> FindHelperExecutable() {
  wchar_t host[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, host, MAX_PATH);
  // A length of MAX_PATH means the path was cut short, so no helper path is derived from it.
  if (length == 0 || length >= MAX_PATH) return std::nullopt;
  const std::optional<std::u16string> helper = HelperPathBeside(ToU16(std::wstring_view(host, length)));
  if (!helper) return std::nullopt;
  std::wstring path = ToWide(*helper);
  // Only an existing file is returned, so callers never prompt for elevation of a missing program.
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  return path;
}

bool RunElevated(const std::wstring& program, const std::wstring& parameters) {
  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof(info);
  // NOCLOSEPROCESS asks for a process handle to wait on. NO_UI stops the shell from showing its
  // own error dialogs.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"runas";
  info.lpFile = program.c_str();
  info.lpParameters = parameters.c_str();
  info.nShow = SW_HIDE;
  if (!ShellExecuteExW(&info)) return false;
  // The shell may start the program without returning a process handle. Then there is nothing to
  // wait for, and the start counts as success.
  if (info.hProcess == nullptr) return true;
  OwnedHandle process(info.hProcess);
  // There is no time limit, so the calling thread stays blocked until the program ends.
  WaitForSingleObject(process.get(), INFINITE);
  DWORD exit_code = 1;
  // A failed exit-code read counts as failure.
  if (!GetExitCodeProcess(process.get(), &exit_code)) exit_code = 1;
  return exit_code == 0;
}

bool RunHelperElevated(const std::wstring& parameters) {
  const std::optional<std::wstring> helper = FindHelperExecutable();
  return helper && RunElevated(*helper, parameters);
}

bool EnsureHelperServiceWith(const std::optional<std::wstring>& helper_program) {
  if (IsHelperServiceRunning()) return true;
  // Without a program there is no prompt. A failed start or a non-zero exit code returns false
  // before the second check.
  if (!helper_program || !RunElevated(*helper_program, L"install")) return false;
  // A service that is still starting passes this check, because start-pending counts as up.
  return IsHelperServiceRunning();
}

bool EnsureHelperService() { return EnsureHelperServiceWith(FindHelperExecutable()); }

}  // namespace vexa::osint
