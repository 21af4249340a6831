/*
 * Tracks one UDP flow's timing: Sent and Received record activity and match port-53 queries
 * against answers, and Expiry ends a DNS-only flow early. For example, with a 60 s idle limit and
 * every query answered at t, the flow ends at t+1 s.
 */
#include "engine/udp/flow_policy.h"

#include <algorithm>

namespace vexa::engine {

void UdpActivity::Sent(uint16_t destination_port, TimePoint now) {
  last_active_ = now;
  sent_any_ = true;
  if (destination_port != kDnsPort)
    dns_only_ = false;
  else
    ++unanswered_;
}

void UdpActivity::Received(uint16_t source_port, TimePoint now) {
  last_active_ = now;
  if (source_port == kDnsPort && unanswered_ > 0) {
    --unanswered_;
    last_answer_ = now;
  }
}

TimePoint UdpActivity::Expiry(std::chrono::milliseconds idle) const {
  TimePoint idle_end = last_active_ + idle;
  if (!sent_any_ || !dns_only_) return idle_end;
  if (unanswered_ == 0) return std::min(idle_end, last_answer_ + kDnsLinger);
  return std::min(idle_end, last_active_ + kDnsUnanswered);
}

}  // namespace vexa::engine
