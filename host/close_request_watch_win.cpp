/*
 * Watches a value under the machine-wide host control key and destroys the main window once that
 * value differs from the one read at start. WatchForCloseRequests opens the key and hands it to a
 * detached thread running Watch. Watch loops: it arms a change notification, rereads the value and
 * blocks on an auto-reset event.
 */
#include "host/close_request_watch_win.h"

#include <memory>
#include <system_error>
#include <thread>

#include "common/thread_name.h"
#include "common/win/host_close_request.h"
#include "common/win/reg_key.h"
#include "common/win/unique_handle.h"
#include "host/diagnostics/log_files.h"
#include "host/ui_task.h"

namespace vexa::host {
namespace {

DWORD ReadCloseRequest(const win::RegKey& key) {
  DWORD value = 0;
  return key.ReadDword(win::kCloseRequestValue, &value) == ERROR_SUCCESS ? value : 0;
}

void Watch(win::RegKey key, HWND main_window) {
  NameCurrentThread("close-request-watch");
  const win::UniqueHandle changed(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!changed) return;
  // This is the baseline, and a missing value reads as 0. Example: with seen at 3, a write of 4
  // closes the window, rewriting 3 does not, and deleting the value (read as 0) does.
  const DWORD seen = ReadCloseRequest(key);
  for (;;) {
    // Armed before the value is read again, so that no change slips in between.
    if (RegNotifyChangeKeyValue(key.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, changed.get(), TRUE) != ERROR_SUCCESS) {
      LogNative("app", "close requests from setup can no longer be watched");
      return;
    }
    if (ReadCloseRequest(key) != seen) break;
    WaitForSingleObject(changed.get(), INFINITE);
  }
  LogNative("app", "setup asked every host to close; closing the main window");
  // DestroyWindow only works on the thread that owns the window, so the call is posted to the UI
  // thread rather than made here.
  PostToUiThread([main_window] { DestroyWindow(main_window); });
}

}  // namespace

void WatchForCloseRequests(HWND main_window) {
  win::RegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, win::kHostControlKey, KEY_NOTIFY | KEY_QUERY_VALUE) != ERROR_SUCCESS) {
    LogNative("app", "no HostControl key: close requests from setup are not watched");
    return;
  }
  try {
    // The key is moved into the thread and stays open while it watches. A thread that cannot be
    // started throws system_error.
    std::thread(Watch, std::move(key), main_window).detach();
  } catch (const std::system_error&) {
    LogNative("app", "close requests from setup are not watched: no thread");
  }
}

}  // namespace vexa::host
