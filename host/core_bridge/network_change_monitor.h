#pragma once
// Turns bursts of interface-change callbacks into at most one core notification per
// settled change of the primary interface, and schedules the notification that follows
// every connect. The OS pieces (threads, sleeping, detection, the CoreWorker) come in
// through NetworkMonitorHooks so the logic runs the same under a fake clock in tests.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace vexa::core_bridge {

inline constexpr std::chrono::milliseconds kChangeSettleDelay{500};
inline constexpr std::chrono::milliseconds kConnectFollowUpDelay{300};

// The interface last reported to the core; shared by the debounce threads and the
// "onNetworkChange" job, guarded by its own mutex.
class LastNotifiedInterface {
 public:
  // Debounce step: false when `index` (non-zero) equals the stored one; otherwise stores
  // it and returns true. Index 0 (not found) always notifies and stores nothing.
  bool ShouldNotify(uint32_t index);
  // Stores a non-zero index (the channel method reported it itself).
  void Remember(uint32_t index);
  std::optional<uint32_t> Get() const;

 private:
  mutable std::mutex mu_;
  std::optional<uint32_t> index_;
};

struct NetworkMonitorHooks {
  // Runs `work` on a new detached thread; false when no thread could be started.
  std::function<bool(std::function<void()> work)> spawn;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<bool()> core_started;
  std::function<bool()> has_on_network_change;
  // The primary interface's index, or 0 when none is found.
  std::function<uint32_t()> detect_primary_interface;
  // Queues the notification task on the CoreWorker.
  std::function<void()> queue_notification;
};

class NetworkChangeMonitor {
 public:
  explicit NetworkChangeMonitor(NetworkMonitorHooks hooks) : hooks_(std::move(hooks)) {}

  // The system's change callback: counts the change and starts its debounce thread.
  // Never blocks. If no thread can be started the change is dropped.
  void OnInterfaceChange();
  // After a connect: notify the core 300 ms later (no detection, no comparison).
  void StartConnectFollowUp();

  LastNotifiedInterface& last_notified() { return last_; }
  uint64_t generation() const { return generation_.load(); }

 private:
  void Settle(uint64_t generation);

  NetworkMonitorHooks hooks_;
  std::atomic<uint64_t> generation_{0};
  LastNotifiedInterface last_;
};

}  // namespace vexa::core_bridge
