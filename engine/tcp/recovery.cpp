// What an ACK says about the data we sent: the cumulative acknowledgement, the SACK
// blocks and D-SACKs (RFC 2018, 2883), the RTT samples, RACK's loss detection
// (RFC 8985), the phases of loss recovery (RFC 6675 with PRR, RFC 6937; NewReno,
// RFC 6582, for peers without SACK), the tail-loss probe's outcome, and undoing a
// reduction that was not needed (F-RTO's rule, RFC 5682; D-SACK, RFC 3708).
#include <algorithm>

#include "engine/tcp/connection.h"

namespace vexa::engine {
namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;

// Duplicate ACKs that mean a loss to a peer without SACK (RFC 5681 3.2).
constexpr uint8_t kDupAckThreshold = 3;

}  // namespace

uint32_t TcpConnection::Pipe() const {
  uint32_t outstanding = snd_nxt_ - snd_una_;
  uint32_t out = scoreboard_.sacked_bytes() + scoreboard_.lost_bytes();
  // Peers without SACK: each duplicate ACK stands for a segment that left the network.
  if (!sack_ok_) out += std::min<uint32_t>(dupacks_, outstanding / std::max<uint32_t>(mss_, 1)) * mss_;
  return outstanding > out ? outstanding - out : 0;
}

bool TcpConnection::LoneSegmentInFlight() const { return snd_nxt_ - snd_una_ <= uint32_t(mss_) + 1; }

void TcpConnection::UpdateSendWindow(const TcpSegment& seg) {
  uint32_t wnd = uint32_t(seg.window) << snd_wscale_;
  // RFC 9293 3.10.7.4: only a segment newer than the one that set the window may move
  // it, so a late ACK cannot shrink it again.
  if (!(SeqLt(snd_wl1_, seg.seq) || (snd_wl1_ == seg.seq && SeqLe(snd_wl2_, seg.ack)))) return;
  if (snd_wnd_ == 0) {
    // A reader that paused is not a dead peer: every answer to a probe shows it alive.
    backoffs_ = 0;
    // The window opened without taking the probe's byte: send it again at once.
    if (wnd != 0 && seg.ack == snd_una_ && snd_nxt_ != snd_una_) resend_probe_ = true;
  }
  snd_wnd_ = wnd;
  snd_wl1_ = seg.seq;
  snd_wl2_ = seg.ack;
}

bool TcpConnection::ProcessAck(const TcpSegment& seg, TimePoint now) {
  uint32_t ack = seg.ack;
  if (SeqGt(ack, snd_nxt_)) {
    ack_pending_ = true;  // acknowledges something never sent
    return false;
  }
  AckSummary summary;
  uint32_t prior_una = snd_una_;
  uint32_t prior_wnd = snd_wnd_;
  if (SeqGe(ack, snd_una_)) UpdateSendWindow(seg);
  if (SeqGt(ack, snd_una_)) {
    summary.snd_una_advanced = true;
    sampled_rtt_ = false;
    scoreboard_.AckTo(ack, [&](const SentSegment& s) { OnDeliveredSegment(s, now, summary, true); });
    snd_una_ = ack;
    // New data got through: the timer's backoff ends (the RTT estimate stands, RFC 6298
    // 5.7), so a loss right after a long pause or a window probe is not waited out for
    // a minute.
    backoffs_ = 0;
    dupacks_ = 0;
    // Free acknowledged bytes (the FIN occupies one number past the data).
    uint32_t data_acked_to = SeqLt(DataEnd(), ack) ? DataEnd() : ack;
    if (SeqGt(data_acked_to, tx_seq_)) {
      tx_.Consume(data_acked_to - tx_seq_);
      tx_seq_ = data_acked_to;
      Recharge();
      if (listener_ && !fin_queued_) listener_->OnTcpWritable();
    }
  } else if (ack == snd_una_) {
    // A duplicate ACK as RFC 5681 counts them: nothing new, no data, same window.
    summary.duplicate =
        seg.data.empty() && !(seg.flags & kFin) && snd_wnd_ == prior_wnd && snd_wnd_ != 0 && snd_nxt_ != snd_una_;
  }
  if (sack_ok_ && seg.sack_count) ApplySackBlocks(seg, now, summary);
  // An ACK that says nothing about data of ours (the client's data riding it, a window
  // update) leaves the recovery alone.
  if (summary.snd_una_advanced || summary.delivered || summary.duplicate || summary.dsack ||
      recovery_ != Recovery::kOpen || tlp_end_)
    RunRecovery(seg, now, summary, prior_una);

  bool fin_acked = fin_queued_ && SeqGt(snd_nxt_, DataEnd()) && ack == DataEnd() + 1;
  if (snd_una_ == snd_nxt_) {
    xmit_deadline_.reset();
    xmit_timer_ = XmitTimer::kNone;
  } else if (summary.snd_una_advanced || reo_deadline_ || xmit_timer_ == XmitTimer::kNone ||
             xmit_timer_ == XmitTimer::kReorder) {
    ArmRetransmitTimer(now, summary.snd_una_advanced);
  }

  if (fin_acked) {
    switch (state_) {
      case State::kFinWait1:
        // No time limit: the client may go on sending for as long as the proxy side is
        // open, as a socket that is not orphaned may (the relay closes both ends).
        state_ = State::kFinWait2;
        break;
      case State::kClosing:
        state_ = State::kTimeWait;
        wait_deadline_ = now + std::chrono::milliseconds(2000);
        out_.DeadlineChanged(*this);
        break;
      case State::kLastAck:
        EnterClosed(false, true);
        break;
      default:
        break;
    }
  }
  return true;
}

void TcpConnection::OnDeliveredSegment(const SentSegment& s, TimePoint now, AckSummary& summary, bool cumulative) {
  summary.delivered += s.size();
  rack_.OnDelivered(s, now);
  if (!s.retransmitted()) {
    // F-RTO (RFC 5682, the SACK variant as Linux has it): something sent once, before
    // the time-out, got through: the time-out was needless.
    if (frto_ && SeqLe(s.end, recover_)) summary.original_delivered = true;
    // Karn: only segments sent once time the path. One sample per ACK, from the oldest
    // segment it covers, as Linux takes it.
    if (cumulative && !sampled_rtt_) {
      rtt_.Sample(duration_cast<microseconds>(now - s.sent));
      sampled_rtt_ = true;
    }
  }
}

void TcpConnection::ApplySackBlocks(const TcpSegment& seg, TimePoint now, AckSummary& summary) {
  std::span<const SackBlock> blocks = seg.sack_blocks();
  // A D-SACK (RFC 2883): the first block lies below the acknowledgement, or inside the
  // second block. It reports data that arrived twice.
  const SackBlock& first = blocks[0];
  bool dsack = SeqLt(first.left, first.right) &&
               (SeqLt(first.left, seg.ack) ||
                (blocks.size() > 1 && SeqGe(first.left, blocks[1].left) && SeqLe(first.right, blocks[1].right)));
  if (dsack) {
    summary.dsack = true;
    if (tlp_end_ && tlp_retrans_ && first.right == *tlp_end_) summary.dsack_of_probe = true;
    if (undo_marker_ && SeqGe(first.left, *undo_marker_) && undo_retrans_ > 0) {
      uint32_t segments = std::max<uint32_t>(1, (first.right - first.left + mss_ - 1) / mss_);
      undo_retrans_ -= std::min(undo_retrans_, segments);
    }
    blocks = blocks.subspan(1);
  }
  for (const SackBlock& b : blocks) {
    // Only blocks about data in flight count (RFC 2018): above the acknowledgement and
    // not beyond what was sent. Anything else is ignored.
    if (!SeqLt(b.left, b.right) || SeqLe(b.right, snd_una_) || SeqGt(b.right, snd_nxt_)) continue;
    scoreboard_.Sack(b.left, b.right, [&](const SentSegment& s) { OnDeliveredSegment(s, now, summary, false); });
  }
}

void TcpConnection::RunRecovery(const TcpSegment& seg, TimePoint now, AckSummary& summary, uint32_t prior_una) {
  rack_.OnAckProcessed(summary.dsack, snd_una_, snd_nxt_);
  ProcessProbeAck(seg, summary);
  CheckUndo(summary);

  // The end of a recovery: everything outstanding when it began is acknowledged.
  if (recovery_ != Recovery::kOpen && SeqGe(snd_una_, recover_)) EndRecovery();

  if (sack_ok_) {
    reo_deadline_ = rack_.DetectLoss(scoreboard_, now, recovery_ != Recovery::kOpen, mss_, rtt_.srtt());
  } else {
    RenoDuplicateAck(summary);
  }
  if (recovery_ == Recovery::kOpen && scoreboard_.lost_bytes() > 0) {
    EnterFastRecovery(snd_nxt_ - prior_una);
  } else if (recovery_ == Recovery::kFast && !sack_ok_ && summary.snd_una_advanced && !scoreboard_.empty()) {
    // NewReno's partial ACK (RFC 6582 3.2): the next hole is lost too.
    MarkFirstSegmentLost();
  }

  switch (recovery_) {
    case Recovery::kFast:
      cc_.OnRecoveryAck(summary.delivered + (summary.duplicate && !sack_ok_ ? mss_ : 0), Pipe());
      break;
    case Recovery::kOpen:
    case Recovery::kLoss:
      // Outside a reduction the window grows with what was delivered; after a time-out
      // that is slow start back up to the threshold.
      if (summary.delivered && !cc_.in_reduction()) cc_.OnDelivered(summary.delivered);
      break;
  }
  if (scoreboard_.lost_bytes() || recovery_ != Recovery::kOpen || summary.delivered) RequestFlush();
}

void TcpConnection::RenoDuplicateAck(const AckSummary& summary) {
  if (!summary.duplicate) return;
  if (dupacks_ < 255) ++dupacks_;
  // The third duplicate (RFC 5681 3.2): the first unacknowledged segment is lost. The
  // first two let new data out (limited transmit, RFC 3042), through Pipe().
  if (dupacks_ == kDupAckThreshold && recovery_ == Recovery::kOpen && !scoreboard_.empty()) MarkFirstSegmentLost();
}

void TcpConnection::MarkFirstSegmentLost() {
  // Without SACK only the first segment is known missing; the first entry may hold
  // several sent together.
  const SentSegment& first = scoreboard_[0];
  uint32_t segment = SegmentPayload();
  if (first.size() > segment + 1) scoreboard_.Split(0, first.start + segment);
  scoreboard_.MarkLost(0);
}

void TcpConnection::EnterFastRecovery(uint32_t flight) {
  recovery_ = Recovery::kFast;
  recover_ = snd_nxt_;
  ++counters_.recoveries;
  cc_.SaveForUndo();
  undo_marker_ = snd_una_;
  undo_retrans_ = 0;
  undo_retrans_seen_ = false;
  cc_.EnterRecovery(flight);
}

void TcpConnection::EndRecovery() {
  recovery_ = Recovery::kOpen;
  frto_ = false;
  cc_.EndRecovery();
  rack_.OnRecoveryEnd();
}

void TcpConnection::CheckUndo(const AckSummary& summary) {
  // A time-out whose originals got through (F-RTO), or a recovery whose every
  // retransmission the peer reports it already had (D-SACK): the reduction was for
  // nothing.
  if (recovery_ == Recovery::kLoss && frto_ && summary.original_delivered) {
    scoreboard_.UnmarkLostOriginals();
    UndoReduction();
    return;
  }
  if (summary.dsack && undo_marker_ && undo_retrans_seen_ && undo_retrans_ == 0) UndoReduction();
}

void TcpConnection::UndoReduction() {
  cc_.Undo();
  ++counters_.undone;
  undo_marker_.reset();
  frto_ = false;
  if (recovery_ != Recovery::kOpen && scoreboard_.lost_bytes() == 0) {
    recovery_ = Recovery::kOpen;
    rack_.OnRecoveryEnd();
  }
}

void TcpConnection::ProcessProbeAck(const TcpSegment& seg, const AckSummary& summary) {
  // RFC 8985 7.4, as Linux judges it: did the tail-loss probe repair a loss?
  if (!tlp_end_ || SeqLt(seg.ack, *tlp_end_)) return;
  if (!tlp_retrans_ || summary.dsack_of_probe) {
    tlp_end_.reset();  // new data, or the original and the probe both arrived: no loss
  } else if (SeqGt(seg.ack, *tlp_end_)) {
    // Acknowledged beyond the probe without a D-SACK of it: the probe repaired a loss,
    // which calls for the reduction a recovery would have made.
    tlp_end_.reset();
    if (recovery_ == Recovery::kOpen) cc_.ReduceOnce(snd_nxt_ - snd_una_ + summary.delivered);
  } else if (!summary.snd_una_advanced && summary.delivered == 0) {
    tlp_end_.reset();  // a pure duplicate ACK: the original and the probe both arrived
  }
}

}  // namespace vexa::engine
