#include "host/single_instance_win.h"

#include <windows.h>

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

}  // namespace

bool ClaimSingleInstance() {
  vexa::win::UniqueHandle mutex(CreateMutexW(nullptr, TRUE, kSingleInstanceMutexName));
  if (!mutex || GetLastError() != ERROR_ALREADY_EXISTS) {
    // First instance: the handle stays open until the process ends.
    (void)mutex.release();
    return true;
  }
  mutex.reset();

  HWND reported = FindWindowW(kWindowClassName, nullptr);
  if (HWND existing = FindWindowW(kWindowClassName, nullptr)) BringToFront(existing);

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
