#pragma once
// The congestion window: slow start and congestion avoidance with byte counting
// (RFC 5681, RFC 3465), the reduction on a loss, carried out over the recovery by
// Proportional Rate Reduction (RFC 6937) so that the window lands on the new threshold
// by the time the recovery ends instead of halving at once, and undone when the
// retransmissions turn out not to have been needed.
//
// Windows and counts are in bytes. Owned by one TcpConnection; stack thread only.
#include <cstdint>

namespace vexa::engine {

class CongestionControl {
 public:
  static constexpr uint32_t kInitialSegments = 10;  // RFC 6928
  static constexpr uint32_t kMaxWindow = 64u << 20;

  explicit CongestionControl(uint32_t mss);

  uint32_t cwnd() const { return cwnd_; }
  uint32_t ssthresh() const { return ssthresh_; }
  bool in_reduction() const { return recover_fs_ != 0; }

  // Outside a reduction: `bytes` newly delivered.
  void OnDelivered(uint32_t bytes);
  // A loss found by the ACKs (fast recovery): the threshold drops, and the window
  // follows over the recovery by OnRecoveryAck. `flight`: the bytes in flight before.
  void EnterRecovery(uint32_t flight);
  // Each ACK of a recovery: `delivered` bytes it acknowledged or SACKed, `pipe` the
  // bytes in flight now. Sets the window to what may be in flight after this ACK.
  void OnRecoveryAck(uint32_t delivered, uint32_t pipe);
  // Bytes sent (new or again) during a recovery.
  void OnSentInRecovery(uint32_t bytes) { prr_out_ += bytes; }
  // The recovery ended: the window is the threshold.
  void EndRecovery();
  // A retransmission time-out: one segment in flight, and a threshold of half the
  // flight unless the same loss timed out before (RFC 5681 3.1).
  void OnTimeout(uint32_t flight, bool repeated);
  // A loss repaired by the tail-loss probe alone: the same reduction, at once.
  void ReduceOnce(uint32_t flight);

  // Keeps the window and threshold as they are before a reduction, for Undo.
  void SaveForUndo();
  // The reduction since SaveForUndo was not needed: the window and threshold return.
  void Undo();

 private:
  uint32_t ReducedThreshold(uint32_t flight) const;

  uint32_t mss_;
  uint32_t cwnd_;
  uint32_t ssthresh_ = 0xffffffff;
  uint32_t acked_in_round_ = 0;  // congestion avoidance: bytes counted towards the next MSS
  // Proportional Rate Reduction: the flight when the recovery began (0: none under way),
  // bytes delivered and sent since.
  uint32_t recover_fs_ = 0;
  uint64_t prr_delivered_ = 0;
  uint64_t prr_out_ = 0;
  uint32_t undo_cwnd_ = 0;
  uint32_t undo_ssthresh_ = 0;
};

}  // namespace vexa::engine
