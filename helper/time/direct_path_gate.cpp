#include "helper/time/direct_path_gate.h"

namespace vexa::helper {

bool DirectPathGate::tryBeginDirectRequest() {
  std::lock_guard lock(mu_);
  if (routed_) return false;
  ++requests_;
  return true;
}

void DirectPathGate::endDirectRequest() {
  {
    std::lock_guard lock(mu_);
    --requests_;
  }
  idle_.notify_all();
}

void DirectPathGate::beginTunnelRouting() {
  std::unique_lock lock(mu_);
  routed_ = true;  // no new request from here on
  idle_.wait(lock, [this] { return requests_ == 0; });
}

void DirectPathGate::endTunnelRouting() {
  std::lock_guard lock(mu_);
  routed_ = false;
}

bool DirectPathGate::tunnelRouted() const {
  std::lock_guard lock(mu_);
  return routed_;
}

DirectPathGate& ProcessDirectPathGate() {
  static DirectPathGate gate;
  return gate;
}

}  // namespace vexa::helper
