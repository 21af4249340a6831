#include "host/ui_task.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace {

std::atomic<HWND> g_window{nullptr};
std::atomic<bool> g_closed{false};

// Keeps a task that must neither run nor be destroyed; the process is ending.
void Abandon(UiTask task) {
  static std::mutex mu;
  static auto* kept = new std::vector<UiTask>;  // never freed, on purpose
  std::lock_guard lock(mu);
  kept->push_back(std::move(task));
}

}  // namespace

void CloseUiTasks() { g_closed.store(true); }

void SetUiTaskWindow(HWND window) {
  g_window.store(window);
  if (window != nullptr) g_closed.store(false);  // a new main window answers again
}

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
  if (g_closed.load()) {
    Abandon(std::move(task));
    return;
  }
  if (task) task();
}

void RunPostedUiTask(LPARAM lParam) {
  std::unique_ptr<UiTask> task(reinterpret_cast<UiTask*>(lParam));
  if (!task) return;
  if (g_closed.load()) {
    Abandon(std::move(*task));
    return;
  }
  if (*task) (*task)();
}
