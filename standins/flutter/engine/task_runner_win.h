#pragma once
// Runs tasks on the thread that created it (the UI thread), through a message-only
// window. Post() may be called from any thread; tasks still queued when the runner is
// destroyed are dropped without running.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <windows.h>

namespace flutter::standin {

class TaskRunner {
 public:
  // Null window on failure: check ok().
  TaskRunner();
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  bool ok() const { return window_ != nullptr; }
  bool RunsOnCurrentThread() const { return GetCurrentThreadId() == thread_id_; }

  // Queues `task`; false when the runner's window is gone.
  bool Post(std::function<void()> task);

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  void RunQueued();

  DWORD thread_id_;
  HWND window_ = nullptr;
  std::mutex mu_;
  std::vector<std::function<void()>> queue_;
  // Cleared on destruction, so a task that destroys the runner stops the loop.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace flutter::standin
