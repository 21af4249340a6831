#pragma once
// The retransmission time-out of RFC 6298 from round-trip samples.
//
// The floor is set for the tunnel's link, whose round trip is the machine's own: a few
// tens of microseconds. RFC 6298's one second, or Linux's 200 ms, would make every loss
// that the faster rules (RACK, the tail-loss probe, see rack.h) miss cost thousands of
// round trips. The floor still has to outlast a machine that stalls for a few
// milliseconds (a busy scheduler, the coarse timer tick of Windows, 15.6 ms by default),
// and a time-out that fires spuriously all the same is undone when the original
// segments turn out to have arrived (connection: F-RTO). When no more than one segment
// is unacknowledged the peer may hold its ACK for its delayed-ACK time (up to 200 ms on
// Windows): the time-out then allows for that delay as well, as the tail-loss probe does
// (RFC 8985, 7.2), rather than resending every lone segment the peer merely sits on.
#include <chrono>
#include <optional>

namespace vexa::engine {

class RttEstimator {
 public:
  static constexpr std::chrono::microseconds kMinRto{20000};
  static constexpr std::chrono::microseconds kMaxRto{60000000};
  static constexpr std::chrono::microseconds kInitialRto{1000000};
  // The longest a peer holds the ACK of a lone segment (Windows: 200 ms).
  static constexpr std::chrono::microseconds kMaxAckDelay{200000};

  void Sample(std::chrono::microseconds rtt);
  bool has_samples() const { return srtt_.has_value(); }
  // Zero before the first sample.
  std::chrono::microseconds srtt() const { return srtt_.value_or(std::chrono::microseconds{0}); }
  // The time-out before backoff (RFC 6298 2.2-2.4): kInitialRto before the first sample,
  // then SRTT + 4 RTTVAR, at least kMinRto; when the peer's ACK may be delayed
  // (`lone_segment`), at least SRTT + kMaxAckDelay + kMinRto.
  std::chrono::microseconds Rto(bool lone_segment) const;

 private:
  std::optional<std::chrono::microseconds> srtt_;
  std::chrono::microseconds rttvar_{0};
};

}  // namespace vexa::engine
