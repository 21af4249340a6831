// The portable fan-out; the platform files feed it from the system's events.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>

#include "helper/service/shutdown_signals.h"
#include "helper/service/shutdown_signals_platform.h"

namespace vexa::helper {
namespace {

class Queue;

// The registry of subscribers. Detached threads (the signal reader, the graceful
// clean-up) may still use it while the process exits, so it is never destroyed.
struct Subscribers {
  std::mutex mu;  // guards queues
  std::set<Queue*> queues;
};
Subscribers& TheSubscribers() {
  static Subscribers* const kInstance = new Subscribers;
  return *kInstance;
}

class Queue final : public ShutdownSignalQueue {
 public:
  Queue() {
    Subscribers& s = TheSubscribers();
    std::lock_guard lock(s.mu);
    s.queues.insert(this);
  }
  ~Queue() override {
    Subscribers& s = TheSubscribers();
    std::lock_guard lock(s.mu);
    s.queues.erase(this);
  }
  std::string Wait() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_.has_value(); });
    std::string name = std::move(*pending_);
    pending_.reset();
    return name;
  }
  void Offer(const std::string& name) {
    std::lock_guard lock(mu_);
    if (!pending_) pending_ = name;
    cv_.notify_one();
  }

 private:
  std::mutex mu_;  // guards pending_
  std::condition_variable cv_;
  std::optional<std::string> pending_;
};

}  // namespace

std::unique_ptr<ShutdownSignalQueue> SubscribeShutdownSignals() {
  InstallShutdownSignalSource();
  return std::make_unique<Queue>();
}

bool DeliverShutdownSignal(const std::string& name) {
  Subscribers& s = TheSubscribers();
  std::lock_guard lock(s.mu);
  for (Queue* queue : s.queues) queue->Offer(name);
  return !s.queues.empty();
}

void RaiseShutdownSignal(const std::string& name) { DeliverShutdownSignal(name); }

}  // namespace vexa::helper
