#include "host/single_instance_win.h"

#include <windows.h>

#include <string>

#include "common/text.h"
#include "common/win/security_descriptor.h"
#include "common/win/unique_handle.h"
#include "host/console_win.h"
#include "host/diagnostics/log_files.h"
#include "host/startup_texts.h"
#include "host/user_prompt_win.h"
#include "host/win32_window.h"

namespace vexa::host {
namespace {

void BringToFront(HWND window) {
  ShowWindow(window, IsIconic(window) ? SW_RESTORE : SW_SHOW);
  SetWindowPos(window, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
  SetForegroundWindow(window);
}

std::wstring ProcessImagePath(HANDLE process) {
  wchar_t path[MAX_PATH];
  DWORD size = MAX_PATH;
  if (!QueryFullProcessImageNameW(process, 0, path, &size)) return {};
  return std::wstring(path, size);
}

// The main window of another instance of this very program: a window of the class whose
// process runs our executable. Other programs built with the same UI toolkit share the
// class name, and raising one of theirs would leave the user puzzled.
HWND FindOurMainWindow() {
  const std::wstring ours = ProcessImagePath(GetCurrentProcess());
  if (ours.empty()) return nullptr;
  HWND window = nullptr;
  while ((window = FindWindowExW(nullptr, window, kWindowClassName, nullptr)) != nullptr) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    const win::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (process && text::EqualsIgnoringAsciiCase(ProcessImagePath(process.get()), ours)) return window;
  }
  return nullptr;
}

// Full access for this user (whether this launch is elevated or not), SYSTEM and the
// administrators. The default access list of an elevated launch names only the
// administrators and SYSTEM, so the same user's normal launch would be refused the
// mutex and could not tell that the host runs.
std::wstring MutexSddl() { return L"D:(A;;GA;;;" + win::ProcessUserSid() + L")(A;;GA;;;SY)(A;;GA;;;BA)"; }

}  // namespace

bool ClaimSingleInstance() {
  win::SecurityDescriptor security(MutexSddl());
  vexa::win::UniqueHandle mutex(CreateMutexW(security.attributes(), TRUE, kSingleInstanceMutexName));
  const DWORD error = GetLastError();
  // A mutex this launch may not open is one another instance holds: the same user's
  // elevated host of an earlier version, or another user's.
  const bool another = mutex ? error == ERROR_ALREADY_EXISTS : error == ERROR_ACCESS_DENIED;
  if (!another) {
    // First instance: the handle stays open until the process ends.
    (void)mutex.release();
    return true;
  }
  mutex.reset();

  HWND reported = FindOurMainWindow();
  if (HWND existing = FindOurMainWindow()) BringToFront(existing);

  if (reported != nullptr) {
    LogNative("app", "second instance detected, focused existing window");
    ConsoleEcho("[vexaapp] Another instance is already running; focused existing window.");
  } else {
    LogNative("app", "mutex busy but main window not found (stale/hung process?)");
    ConsoleEcho(
        "[vexaapp] Another instance appears to be running, but no main window was found. End vexaapp.exe in "
        "Task Manager and try again.");
    ShowStartupError(kInstanceWithoutWindowText);
  }
  return false;
}

}  // namespace vexa::host
