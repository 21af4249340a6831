#pragma once
// Loss detection by time (RACK, RFC 8985 section 6): a segment is deemed lost once a
// segment sent after it has been delivered and more than the latest round trip plus a
// reordering window has passed since it was sent. Unlike counting duplicate ACKs, it
// finds lost retransmissions and losses at the end of a flight, and it needs no number
// of later segments to arrive first.
//
// The reordering window starts at a quarter of the least round trip seen, drops to
// zero while no reordering has been seen and a recovery is under way (or three
// segments' worth are SACKed), and widens with every round that brings a D-SACK (the
// peer got a segment twice: a retransmission was not needed), for sixteen recoveries.
//
// The tail-loss probe's time-out (section 7) lives here too: it is RACK's companion
// for a flight whose last segments are lost, where nothing later can be delivered.
//
// Owned by one TcpConnection; stack thread only.
#include <chrono>
#include <cstdint>
#include <optional>

#include "engine/base/clock.h"
#include "engine/tcp/sack_scoreboard.h"

namespace vexa::engine {

class Rack {
 public:
  // The RTT sample of a segment delivered by the ACK in hand (cumulatively or by SACK);
  // call for each, then DetectLoss once.
  void OnDelivered(const SentSegment& seg, TimePoint now);
  // After an ACK's deliveries: a D-SACK in it widens the window (RFC 8985 6.2 step 4).
  void OnAckProcessed(bool dsack, uint32_t snd_una, uint32_t snd_nxt);
  // A recovery ended: the widened window is kept for sixteen of them.
  void OnRecoveryEnd();

  // Marks the entries of `board` that are lost by now. Returns when the next one would
  // be, if any (the reordering timer).
  std::optional<TimePoint> DetectLoss(SackScoreboard& board, TimePoint now, bool in_recovery, uint32_t mss,
                                      std::chrono::microseconds srtt);

  bool has_delivery() const { return valid_; }
  bool reordering_seen() const { return reordering_seen_; }
  std::chrono::microseconds min_rtt() const { return min_rtt_; }

  // The tail-loss probe time-out (RFC 8985 7.2): two round trips, plus the peer's longest
  // ACK delay when only one segment is in flight; a short margin beyond them for the
  // machine's own scheduling. One second without a round-trip estimate.
  static std::chrono::microseconds ProbeTimeout(std::chrono::microseconds srtt, bool lone_segment);

 private:
  std::chrono::microseconds ReorderWindow(bool in_recovery, uint32_t sacked_bytes, uint32_t mss,
                                          std::chrono::microseconds srtt) const;

  bool valid_ = false;
  TimePoint xmit_ts_{};                   // RACK.xmit_ts: when the latest-sent delivered segment left
  uint32_t end_seq_ = 0;                  // RACK.end_seq: its end
  std::chrono::microseconds rtt_{0};      // RACK.rtt
  std::chrono::microseconds min_rtt_{0};  // RACK.min_RTT
  TimePoint min_rtt_at_{};                // when min_rtt_ was sampled
  uint32_t fack_ = 0;                     // RACK.fack: the highest end delivered
  bool reordering_seen_ = false;
  uint8_t reo_wnd_mult_ = 1;
  int8_t reo_wnd_persist_ = 0;
  std::optional<uint32_t> dsack_round_;
};

}  // namespace vexa::engine
