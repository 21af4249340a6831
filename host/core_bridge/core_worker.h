#pragma once
// CoreWorker: the one thread that calls into the core. Tasks run one at a time in the
// order they were queued (FIFO). The queue lock is held only to push or pop.
//
// Owner: the process (see SharedCoreWorker in core_worker_win.h); any thread may Post.
// Shutdown (also run by the destructor) sets the stop flag, lets the thread run every
// task still queued, and joins it; tasks posted after that are dropped. StopWithin is
// the bounded form for the end of the process: queued tasks are dropped unrun and the
// task in flight gets a grace period.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vexa::core_bridge {

class CoreWorker {
 public:
  using Task = std::function<void()>;
  // Runs one task; the Windows binding wraps it in the fault guard so that nothing
  // escapes. The default runs it plainly.
  using TaskRunner = std::function<void(Task&)>;

  // `thread_name` names the thread for debuggers and crash lines (a string literal).
  explicit CoreWorker(TaskRunner runner = nullptr, const char* thread_name = "core-worker");
  ~CoreWorker();
  CoreWorker(const CoreWorker&) = delete;
  CoreWorker& operator=(const CoreWorker&) = delete;

  // Queues `task` at the back; the thread is started by the first Post. Returns false
  // (and drops the task) once Shutdown has begun.
  bool Post(Task task);
  // Drains the queue and joins the thread; safe to call twice.
  void Shutdown();
  // Stops without draining: tasks not yet started are dropped without running, and the
  // task in flight gets up to `grace` to finish. True when the thread ended in time (it
  // is joined); false when the task still runs (a later Shutdown, or the destructor,
  // would wait for it: the caller ends the process instead). Dropped tasks are kept, neither run nor destroyed, until
  // the worker itself is destroyed: what they hold may answer a UI that is already gone. Later Posts are dropped the
  // same way Shutdown drops them.
  bool StopWithin(std::chrono::milliseconds grace);
  // True once Shutdown or StopWithin has begun; a long task may end early on it.
  bool Stopping();

 private:
  void Loop();

  TaskRunner runner_;
  const char* thread_name_;
  std::once_flag started_;
  std::atomic<bool> thread_started_{false};
  std::mutex mu_;  // guards queue_, stopping_, idle_, finished_ and dropped_
  std::condition_variable wake_;
  std::condition_variable finished_cv_;
  std::deque<Task> queue_;
  std::deque<Task> dropped_;  // dropped by StopWithin; see there
  bool stopping_ = false;
  bool idle_ = false;      // the thread waits for work: a Post must wake it
  bool finished_ = false;  // the thread left its loop
  std::thread thread_;
};

}  // namespace vexa::core_bridge
