/*
 * Implements the one-thread FIFO queue. Post starts the thread once and pushes under mu_. Loop
 * pops and runs one task at a time, through runner_ or directly. Shutdown and StopWithin set
 * stopping_ and wake the thread. The once flag and thread_started_ together keep the thread from
 * being created twice or after stopping has begun.
 */
#include "host/core_bridge/core_worker.h"

#include "common/thread_name.h"

namespace vexa::core_bridge {

CoreWorker::CoreWorker(TaskRunner runner, const char* thread_name)
    : runner_(std::move(runner)), thread_name_(thread_name) {}

CoreWorker::~CoreWorker() { Shutdown(); }

void CoreWorker::Shutdown() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  // Lets a Post that raced with this start its thread before we look at it.
  std::call_once(started_, [] {});
  // Skipping the join on the worker thread itself avoids the std::system_error a self-join raises.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool CoreWorker::StopWithin(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& task : queue_) dropped_.push_back(std::move(task));
    queue_.clear();
  }
  wake_.notify_one();
  std::call_once(started_, [] {});
  if (!thread_.joinable()) return true;
  if (thread_.get_id() == std::this_thread::get_id()) return false;
  bool ended;
  {
    std::unique_lock lock(mu_);
    // finished_ is set by Loop just before it returns, so a true result means the join below only
    // waits for the thread to exit.
    ended = finished_cv_.wait_for(lock, grace, [this] { return finished_; });
  }
  if (ended) thread_.join();
  return ended;
}

bool CoreWorker::Stopping() {
  std::lock_guard lock(mu_);
  return stopping_;
}

bool CoreWorker::Post(Task task) {
  // Fast path: once the thread exists, later Posts skip call_once.
  if (!thread_started_.load(std::memory_order_acquire)) {
    std::call_once(started_, [this] {
      std::lock_guard lock(mu_);
      // Checked under mu_ so no thread starts once stopping has begun; the once flag is still used
      // up.
      if (stopping_) return;
      thread_ = std::thread([this] {
        NameCurrentThread(thread_name_);
        Loop();
      });
      thread_started_.store(true, std::memory_order_release);
    });
  }
  bool wake;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
    wake = idle_;
  }
  // A busy thread looks at the queue again before it waits, so only an idle one needs
  // the (costly) wake-up.
  if (wake) wake_.notify_one();
  return true;
}

void CoreWorker::Loop() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mu_);
      while (queue_.empty() && !stopping_) {
        idle_ = true;
        wake_.wait(lock);
        idle_ = false;
      }
      // After Shutdown the loop keeps going until the queue is empty; after StopWithin the queue
      // was cleared, so it exits once the current task returns.
      if (queue_.empty()) {  // stopping and drained
        finished_ = true;
        finished_cv_.notify_all();
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    if (runner_) {
      runner_(task);
    } else {
      task();
    }
  }
}

}  // namespace vexa::core_bridge
