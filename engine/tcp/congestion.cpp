#include "engine/tcp/congestion.h"

#include <algorithm>

namespace vexa::engine {
namespace {

// The share of the flight kept after a loss. The tunnel's link is the machine itself:
// its losses are a full ring or a stalled scheduler rather than a queue shared with
// other senders, so the gentler reduction of CUBIC (RFC 9438: 0.7) serves, not Reno's
// half.
constexpr uint32_t kBetaPercent = 70;

}  // namespace

CongestionControl::CongestionControl(uint32_t mss) : mss_(mss), cwnd_(kInitialSegments * mss) {}

uint32_t CongestionControl::ReducedThreshold(uint32_t flight) const {
  return std::max<uint32_t>(uint32_t(uint64_t(flight) * kBetaPercent / 100), 2 * mss_);
}

void CongestionControl::OnDelivered(uint32_t bytes) {
  if (cwnd_ < ssthresh_) {
    // Slow start: the window grows by what was delivered (up to the threshold).
    uint32_t room = ssthresh_ - cwnd_;
    uint32_t grow = std::min(bytes, room);
    cwnd_ += grow;
    bytes -= grow;
    if (bytes == 0) return;
  }
  // Congestion avoidance: one segment per window's worth delivered.
  acked_in_round_ += bytes;
  if (acked_in_round_ >= cwnd_) {
    acked_in_round_ -= cwnd_;
    cwnd_ += mss_;
  }
  cwnd_ = std::min(cwnd_, kMaxWindow);
}

void CongestionControl::EnterRecovery(uint32_t flight) {
  ssthresh_ = ReducedThreshold(flight);
  recover_fs_ = std::max<uint32_t>(flight, 1);
  prr_delivered_ = 0;
  prr_out_ = 0;
  acked_in_round_ = 0;
}

void CongestionControl::OnRecoveryAck(uint32_t delivered, uint32_t pipe) {
  if (!recover_fs_) return;
  prr_delivered_ += delivered;
  int64_t sndcnt;
  if (pipe > ssthresh_) {
    // Proportional rate reduction: send in proportion to what left the network.
    sndcnt = int64_t((prr_delivered_ * ssthresh_ + recover_fs_ - 1) / recover_fs_) - int64_t(prr_out_);
  } else {
    // Slow-start reduction bound: regain the threshold, no faster than slow start.
    int64_t limit = std::max<int64_t>(int64_t(prr_delivered_) - int64_t(prr_out_), delivered) + mss_;
    sndcnt = std::min<int64_t>(int64_t(ssthresh_) - int64_t(pipe), limit);
  }
  // The first retransmission of a recovery always goes out.
  if (prr_out_ == 0 && sndcnt < int64_t(mss_)) sndcnt = mss_;
  sndcnt = std::max<int64_t>(sndcnt, 0);
  cwnd_ = uint32_t(std::min<int64_t>(int64_t(pipe) + sndcnt, kMaxWindow));
}

void CongestionControl::EndRecovery() {
  if (recover_fs_) cwnd_ = ssthresh_;
  recover_fs_ = 0;
}

void CongestionControl::OnTimeout(uint32_t flight, bool repeated) {
  if (!repeated) ssthresh_ = ReducedThreshold(flight);
  cwnd_ = mss_;
  acked_in_round_ = 0;
  recover_fs_ = 0;
}

void CongestionControl::ReduceOnce(uint32_t flight) {
  ssthresh_ = ReducedThreshold(flight);
  cwnd_ = std::min(cwnd_, std::max(ssthresh_, 2 * mss_));
  acked_in_round_ = 0;
}

void CongestionControl::SaveForUndo() {
  undo_cwnd_ = cwnd_;
  undo_ssthresh_ = ssthresh_;
}

void CongestionControl::Undo() {
  cwnd_ = std::max(cwnd_, undo_cwnd_);
  if (undo_ssthresh_ > ssthresh_) ssthresh_ = undo_ssthresh_;
  recover_fs_ = 0;
  acked_in_round_ = 0;
}

}  // namespace vexa::engine
