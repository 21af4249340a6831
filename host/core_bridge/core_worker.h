#pragma once
// CoreWorker: the one thread that calls into the core. Tasks run one at a time in the
// order they were queued (FIFO). The queue lock is held only to push or pop.
//
// Owner: the process (see SharedCoreWorker in core_worker_win.h); any thread may Post.
// Shutdown (also run by the destructor) sets the stop flag, lets the thread run every
// task still queued, and joins it; tasks posted after that are dropped.
#include <atomic>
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

  explicit CoreWorker(TaskRunner runner = nullptr);
  ~CoreWorker();
  CoreWorker(const CoreWorker&) = delete;
  CoreWorker& operator=(const CoreWorker&) = delete;

  // Queues `task` at the back; the thread is started by the first Post. Returns false
  // (and drops the task) once Shutdown has begun.
  bool Post(Task task);
  // Drains the queue and joins the thread; safe to call twice.
  void Shutdown();

 private:
  void Loop();

  TaskRunner runner_;
  std::once_flag started_;
  std::atomic<bool> thread_started_{false};
  std::mutex mu_;                  // guards queue_, stopping_ and idle_
  std::condition_variable wake_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  bool idle_ = false;              // the thread waits for work: a Post must wake it
  std::thread thread_;
};

}  // namespace vexa::core_bridge
