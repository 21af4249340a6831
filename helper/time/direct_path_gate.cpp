/*
 * Keeps a request count and a routed flag under one mutex. Routing sets the flag before it waits,
 * so no new request can start while it waits for running ones to end.
 */
#include "helper/time/direct_path_gate.h"

namespace vexa::helper {

bool DirectPathGate::TryBeginDirectRequest() {
  std::lock_guard lock(mu_);
  if (routed_) return false;
  ++requests_;
  return true;
}

void DirectPathGate::EndDirectRequest() {
  {
    std::lock_guard lock(mu_);
    --requests_;
  }
  // Notified after the lock is released; the waiter rechecks the count itself.
  idle_.notify_all();
}

void DirectPathGate::BeginTunnelRouting() {
  std::unique_lock lock(mu_);
  routed_ = true;  // no new request from here on
  idle_.wait(lock, [this] { return requests_ == 0; });
}

void DirectPathGate::EndTunnelRouting() {
  std::lock_guard lock(mu_);
  routed_ = false;
}

bool DirectPathGate::TunnelRouted() const {
  std::lock_guard lock(mu_);
  return routed_;
}

DirectPathGate& ProcessDirectPathGate() {
  static DirectPathGate gate;
  return gate;
}

}  // namespace vexa::helper
