#pragma once
// A one-shot signal: set once, seen by every waiter. Used for the supervisor's stop and
// done signals. Thread-safe.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vexa::helper {

class OneShot {
 public:
  void Set() {
    {
      std::lock_guard lock(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool IsSet() const {
    std::lock_guard lock(mu_);
    return set_;
  }
  // True when the signal was set before `deadline` (steady clock).
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [this] { return set_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace vexa::helper
