/*
 * Runs tasks on the thread that built the runner, through a hidden message-only window. Post
 * queues a task under a mutex from any thread and posts a wake message only when the queue was
 * empty; WindowProc, dispatched by that thread's message loop, drains everything queued. A shared
 * alive flag lets a task destroy the runner without the loop touching it afterwards.
 */
#include "standins/flutter/engine/task_runner_win.h"

#include "standins/flutter/engine/module_win.h"

namespace flutter::standin {
namespace {

constexpr wchar_t kTaskRunnerClass[] = L"VexaFlutterTaskRunner";
constexpr UINT kWakeMessage = WM_APP + 0x31;

}  // namespace

TaskRunner::TaskRunner() : thread_id_(GetCurrentThreadId()) {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = WindowProc;
  window_class.hInstance = ThisModule();
  window_class.lpszClassName = kTaskRunnerClass;
  RegisterClassW(&window_class);  // already registered by an earlier runner: fine
  // A message-only window belongs to the constructing thread, so its messages, and therefore the
  // tasks, are handled on that thread.
  window_ = CreateWindowExW(0, kTaskRunnerClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, ThisModule(), nullptr);
  if (window_) SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

TaskRunner::~TaskRunner() {
  *alive_ = false;
  if (window_) {
    // Clearing the pointer first means a wake dispatched while the window is torn down finds no
    // runner.
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
}

bool TaskRunner::Post(std::function<void()> task) {
  if (!window_) return false;
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Three Posts before the loop runs post one message; all three tasks run in the same batch.
    wake = queue_.empty();
    queue_.push_back(std::move(task));
  }
  // One wake message per batch; RunQueued drains everything queued so far.
  if (wake) PostMessageW(window_, kWakeMessage, 0, 0);
  return true;
}

void TaskRunner::RunQueued() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Tasks run without the lock, so they may Post again; the queue is empty after the swap, so
    // each new task starts a new batch with its own wake.
    batch.swap(queue_);
  }
  // The local copy of the flag outlives the runner if a task destroys it.
  std::shared_ptr<bool> alive = alive_;
  for (auto& task : batch) {
    task();
    if (!*alive) return;  // the task destroyed the engine and with it this runner
  }
}

LRESULT CALLBACK TaskRunner::WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kWakeMessage) {
    if (auto* runner = reinterpret_cast<TaskRunner*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA))) runner->RunQueued();
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace flutter::standin
