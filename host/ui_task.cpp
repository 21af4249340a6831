#include "host/ui_task.h"

#include <atomic>
#include <memory>

namespace {
std::atomic<HWND> g_window{nullptr};
}  // namespace

void SetUiTaskWindow(HWND window) { g_window.store(window); }

HWND UiTaskWindow() { return g_window.load(); }

void PostToUiThread(UiTask task) {
  HWND window = g_window.load();
  if (window != nullptr) {
    auto boxed = std::make_unique<UiTask>(std::move(task));
    if (PostMessageW(window, kUiTaskMessage, 0, reinterpret_cast<LPARAM>(boxed.get()))) {
      boxed.release();  // the window procedure owns it now
      return;
    }
    task = std::move(*boxed);
  }
  if (task) task();
}

void RunPostedUiTask(LPARAM lParam) {
  std::unique_ptr<UiTask> task(reinterpret_cast<UiTask*>(lParam));
  if (task && *task) (*task)();
}
