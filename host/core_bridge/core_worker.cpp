#include "host/core_bridge/core_worker.h"

namespace vexa::core_bridge {

CoreWorker::CoreWorker(TaskRunner runner) : runner_(std::move(runner)) {}

CoreWorker::~CoreWorker() { Shutdown(); }

void CoreWorker::Shutdown() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  // Lets a Post that raced with this start its thread before we look at it.
  std::call_once(started_, [] {});
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool CoreWorker::Post(Task task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
  }
  std::call_once(started_, [this] { thread_ = std::thread([this] { Loop(); }); });
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

void CoreWorker::Loop() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) return;  // stopping and drained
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
