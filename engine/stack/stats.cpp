/*
 * Builds one line of space-separated key=value pairs from the engine's counters. Each counter is
 * loaded on its own, so a line read while the stack thread runs may mix values from slightly
 * different moments.
 */
#include "engine/stack/stats.h"

namespace vexa::engine {

// The fixed counters come first, then the DNS ones. "dropped" is the sum over every reason, and
// after it comes one entry for each reason that has a nonzero count.
std::string EngineStats::Summary() const {
  // One counter a line, in the order of stats.h, which the formatter would run together.
  // clang-format off
  std::string s = "packets_in=" + std::to_string(packets_in.load()) +
                  " packets_out=" + std::to_string(packets_out.load()) +
                  " tcp_active=" + std::to_string(tcp_active.load()) +
                  " tcp_accepted=" + std::to_string(tcp_accepted.load()) +
                  " tcp_refused=" + std::to_string(tcp_refused.load()) +
                  " tcp_over_limit=" + std::to_string(tcp_over_limit.load()) +
                  " tcp_retransmits=" + std::to_string(tcp_retransmits.load()) +
                  " tcp_timeouts=" + std::to_string(tcp_timeouts.load()) +
                  " tcp_loss_probes=" + std::to_string(tcp_loss_probes.load()) +
                  " tcp_recoveries=" + std::to_string(tcp_recoveries.load()) +
                  " tcp_undone=" + std::to_string(tcp_undone.load()) +
                  " udp_associations=" + std::to_string(udp_associations.load()) +
                  " udp_out=" + std::to_string(udp_datagrams_out.load()) +
                  " udp_in=" + std::to_string(udp_datagrams_in.load()) +
                  " udp_evicted=" + std::to_string(udp_evicted.load()) +
                  " udp_refused=" + std::to_string(udp_refused.load()) +
                  " queued_bytes=" + std::to_string(queued_bytes.load()) +
                  " ip_reassembled=" + std::to_string(ip_reassembled.load()) +
                  " ip_fragmented=" + std::to_string(ip_fragmented.load()) +
                  " icmp_unreachable=" + std::to_string(icmp_unreachable.load()) +
                  " device_send_drops=" + std::to_string(device_send_drops.load()) +
                  " dropped=" + std::to_string(TotalDropped());
  // clang-format on
  s += " dns_mapped=" + std::to_string(dns_mapped.load()) + " dns_local=" + std::to_string(dns_local.load()) +
       " dns_upstream=" + std::to_string(dns_upstream.load()) + " dns_failed=" + std::to_string(dns_failed.load()) +
       " dns_exhausted=" + std::to_string(dns_exhausted.load()) +
       " dns_unmapped=" + std::to_string(dns_unmapped.load());
  // Index 0 gets no entry of its own here, though TotalDropped counts it in the "dropped" sum.
  for (size_t i = 1; i < dropped.size(); ++i) {
    // Reasons at zero are left out, which keeps a quiet engine's line short. For example, three
    // drops of one reason add a single drop_<name>=3 entry.
    if (dropped[i])
      s += std::string(" drop_") + DropReasonName(DropReason(i)) + "=" + std::to_string(dropped[i].load());
  }
  return s;
}

}  // namespace vexa::engine
