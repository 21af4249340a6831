/*
 * Debounces interface changes by generation. Each callback bumps a counter and starts a thread
 * that sleeps, then acts only if no newer change arrived. LastNotifiedInterface then suppresses a
 * repeat of the same primary interface.
 */
#include "host/core_bridge/network_change_monitor.h"

namespace vexa::core_bridge {

bool LastNotifiedInterface::ShouldNotify(uint32_t index) {
  if (index == 0) return true;
  std::lock_guard lock(mu_);
  if (index_ && *index_ == index) return false;
  index_ = index;
  return true;
}

void LastNotifiedInterface::Remember(uint32_t index) {
  if (index == 0) return;
  std::lock_guard lock(mu_);
  index_ = index;
}

std::optional<uint32_t> LastNotifiedInterface::Get() const {
  std::lock_guard lock(mu_);
  return index_;
}

void NetworkChangeMonitor::OnInterfaceChange() {
  // Three callbacks within 500 ms give generations 1, 2 and 3; after their sleeps only the thread
  // holding 3 passes the check in Settle.
  const uint64_t n = ++generation_;
  hooks_.spawn([this, n] { Settle(n); });
}

void NetworkChangeMonitor::Settle(uint64_t generation) {
  hooks_.sleep(kChangeSettleDelay);
  if (generation_.load() != generation) return;  // a later change owns the burst
  if (!hooks_.has_on_network_change() || !hooks_.core_started()) return;
  if (!last_.ShouldNotify(hooks_.detect_primary_interface())) return;
  hooks_.queue_notification();
}

void NetworkChangeMonitor::StartConnectFollowUp() {
  hooks_.spawn([this] {
    hooks_.sleep(kConnectFollowUpDelay);
    if (hooks_.core_started()) hooks_.queue_notification();
  });
}

}  // namespace vexa::core_bridge
