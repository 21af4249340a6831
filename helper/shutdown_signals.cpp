// The portable fan-out; the platform files feed it from the system's events.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>

#include "helper/shutdown_signals.h"
#include "helper/shutdown_signals_platform.h"

namespace helper {
namespace {

class Queue;

// Every live Queue registers itself here; because a delivery holds this lock through its Offer
// calls, a destructor's erase waits until the walk ends.
std::mutex g_mu;  // guards g_queues
std::set<Queue*> g_queues;

class Queue final : public ShutdownSignalQueue {
 public:
  Queue() {
    std::lock_guard lock(g_mu);
    g_queues.insert(this);
  }
  ~Queue() override {
    std::lock_guard lock(g_mu);
    g_queues.erase(this);
  }
  std::string Wait() override {
    std::unique_lock lock(mu_);
    // The predicate covers spurious wake-ups and a request that was offered before the wait began.
    cv_.wait(lock, [&] { return pending_.has_value(); });
    std::string name = std::move(*pending_);
    pending_.reset();
    return name;
  }
  void Offer(const std::string& name) {
    std::lock_guard lock(mu_);
    // Capacity is one: a second request made before Wait reads the first is dropped, and the first
    // name is kept.
    if (!pending_) pending_ = name;
    cv_.notify_one();
  }

 private:
  std::mutex mu_;  // guards pending_
  std::condition_variable cv_;
  std::optional<std::string> pending_;
};

}  // namespace

std::unique_ptr<ShutdownSignalQueue> subscribeShutdownSignals() {
  installShutdownSignalSource();
  return std::make_unique<Queue>();
}

bool deliverShutdownSignal(const std::string& name) {
  std::lock_guard lock(g_mu);
  for (Queue* queue : g_queues) queue->Offer(name);
  // The result tells the platform source whether any subscriber received the request.
  return !g_queues.empty();
}

// Takes the same path as a system request and drops whether anyone was listening.
void raiseShutdownSignal(const std::string& name) { deliverShutdownSignal(name); }

}  // namespace helper
