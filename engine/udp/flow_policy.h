#pragma once
// Decisions about the UDP flows of the stack, over plain data and a given time:
//
// - UdpActivity: when a flow's association has served its purpose. A flow idle for the
//   idle time-out ends; a flow that only ever spoke to port 53 (name resolution, a new
//   source port per query for most resolvers) ends one second after its last query
//   was answered, and ten seconds after an unanswered one, so resolvers do not fill
//   the table with finished lookups.
// - UdpRefusals: a proxy that refused or failed a UDP ASSOCIATE is not asked again by
//   every new flow for a few seconds: those flows are dropped instead of each costing
//   a connection and a handshake.
#include <chrono>
#include <cstdint>
#include <optional>

#include "engine/base/clock.h"

namespace vexa::engine {

inline constexpr uint16_t kDnsPort = 53;

class UdpActivity {
 public:
  static constexpr std::chrono::milliseconds kDnsLinger{1000};
  static constexpr std::chrono::milliseconds kDnsUnanswered{10000};

  explicit UdpActivity(TimePoint now) : last_active_(now) {}

  void Sent(uint16_t destination_port, TimePoint now);
  void Received(uint16_t source_port, TimePoint now);
  // When the flow ends unless more traffic comes.
  TimePoint Expiry(std::chrono::milliseconds idle) const;

 private:
  TimePoint last_active_;
  TimePoint last_answer_{};
  bool sent_any_ = false;
  bool dns_only_ = true;     // every datagram so far went to port 53
  uint32_t unanswered_ = 0;  // queries sent since the answers caught up
};

class UdpRefusals {
 public:
  static constexpr std::chrono::milliseconds kHold{5000};

  void Refused(TimePoint now) { until_ = now + kHold; }
  bool Refusing(TimePoint now) const { return until_ && now < *until_; }
  void Clear() { until_.reset(); }

 private:
  std::optional<TimePoint> until_;
};

}  // namespace vexa::engine
