#pragma once
// Counters of the running engine. Written by the stack thread, readable from any thread.
#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "engine/header/packet.h"

namespace vexa::engine {

struct EngineStats {
  std::atomic<uint64_t> packets_in{0};
  std::atomic<uint64_t> packets_out{0};
  std::array<std::atomic<uint64_t>, size_t(DropReason::kCount)> dropped{};
  std::atomic<uint64_t> tcp_accepted{0};    // connections handed to the proxy
  std::atomic<uint64_t> tcp_refused{0};     // the proxy could not connect them, or never answered
  std::atomic<uint64_t> tcp_over_limit{0};  // SYNs reset because the flow limit was reached
  std::atomic<uint64_t> tcp_active{0};      // relays alive now
  // Loss recovery of the connections that ended (TcpRecoveryCounters): packets sent
  // again, retransmission time-outs, tail-loss probes, fast recoveries, and reductions
  // undone because the retransmissions were not needed.
  std::atomic<uint64_t> tcp_retransmits{0};
  std::atomic<uint64_t> tcp_timeouts{0};
  std::atomic<uint64_t> tcp_loss_probes{0};
  std::atomic<uint64_t> tcp_recoveries{0};
  std::atomic<uint64_t> tcp_undone{0};
  std::atomic<uint64_t> udp_associations{0};  // alive now
  std::atomic<uint64_t> udp_datagrams_out{0};
  std::atomic<uint64_t> udp_datagrams_in{0};
  std::atomic<uint64_t> udp_evicted{0};        // flows closed to make room in a full table
  std::atomic<uint64_t> udp_refused{0};        // UDP ASSOCIATE refused or failed
  std::atomic<uint64_t> queued_bytes{0};       // held by connection queues (the memory budget's use)
  std::atomic<uint64_t> ip_reassembled{0};     // datagrams put together from fragments
  std::atomic<uint64_t> ip_fragmented{0};      // datagrams sent in fragments (larger than the MTU)
  std::atomic<uint64_t> icmp_unreachable{0};   // port unreachable errors sent for refused datagrams
  std::atomic<uint64_t> device_send_drops{0};  // packets the device had no room for (PacketDevice::send_drops)
  // DNS handling (dns/service.h): questions answered from the mapping, sent to the
  // local network's resolvers, relayed upstream through the proxy; answers that were a
  // failure of ours (SERVFAIL, FORMERR); address questions that got SERVFAIL because
  // every address of the mapping's family was in use or handed out too recently to pass
  // to another name; flows to addresses of the mapping range that stand for no name
  // (reset, or refused with a port unreachable).
  std::atomic<uint64_t> dns_mapped{0};
  std::atomic<uint64_t> dns_local{0};
  std::atomic<uint64_t> dns_upstream{0};
  std::atomic<uint64_t> dns_failed{0};
  std::atomic<uint64_t> dns_exhausted{0};
  std::atomic<uint64_t> dns_unmapped{0};

  uint64_t TotalDropped() const {
    uint64_t n = 0;
    for (auto& d : dropped) n += d.load();
    return n;
  }
  // One line, "key=value" pairs, for logs and tests.
  std::string Summary() const;
};

}  // namespace vexa::engine
