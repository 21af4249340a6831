// The connection's timers: one for the retransmissions, standing for whichever of the
// tail-loss probe (RFC 8985 7), RACK's reordering window, the retransmission time-out
// (RFC 6298) or the zero-window probe applies, as in Linux; and one for the waits (the
// proxy's answer, TIME-WAIT).
#include <algorithm>

#include "engine/tcp/connection.h"

namespace vexa::engine {
namespace {

using std::chrono::microseconds;

// Unanswered retransmissions (or window probes) before the connection is given up.
constexpr int kMaxBackoffs = 12;
// SYN-ACKs resent before a half-open connection is given up: 1+2+4+8+16+32 s, about a
// minute, as the kernels of the clients do.
constexpr int kMaxSynAckRetries = 5;

}  // namespace

std::optional<TimePoint> TcpConnection::Deadline() const {
  if (xmit_deadline_ && wait_deadline_) return std::min(*xmit_deadline_, *wait_deadline_);
  return xmit_deadline_ ? xmit_deadline_ : wait_deadline_;
}

microseconds TcpConnection::CurrentRto() const {
  microseconds rto = rtt_.Rto(LoneSegmentInFlight());
  for (uint8_t i = 0; i < backoffs_ && rto < RttEstimator::kMaxRto; ++i) rto *= 2;
  return std::min(rto, RttEstimator::kMaxRto);
}

void TcpConnection::SetXmitTimer(XmitTimer kind, TimePoint when) {
  bool earlier = !xmit_deadline_ || when < *xmit_deadline_;
  xmit_timer_ = kind;
  xmit_deadline_ = when;
  if (earlier) out_.DeadlineChanged(*this);
}

void TcpConnection::ArmRetransmitTimer(TimePoint now, bool restart) {
  if (snd_una_ == snd_nxt_) {
    // Nothing in flight: only a closed window with data waiting needs the timer.
    if (snd_wnd_ == 0 && SeqLt(snd_nxt_, DataEnd())) {
      if (xmit_timer_ != XmitTimer::kPersist) SetXmitTimer(XmitTimer::kPersist, now + CurrentRto());
    } else {
      xmit_deadline_.reset();
      xmit_timer_ = XmitTimer::kNone;
    }
    return;
  }
  if (snd_wnd_ == 0) {
    if (xmit_timer_ != XmitTimer::kPersist || restart) SetXmitTimer(XmitTimer::kPersist, now + CurrentRto());
    return;
  }
  if (reo_deadline_) {
    SetXmitTimer(XmitTimer::kReorder, *reo_deadline_);
    return;
  }
  TimePoint rto_at =
      xmit_timer_ == XmitTimer::kRto && !restart && xmit_deadline_ ? *xmit_deadline_ : now + CurrentRto();
  // The tail-loss probe (RFC 8985 7.2): while nothing is being recovered, no probe is
  // out and the peer SACKs (it must tell us what the probe found).
  bool probe = sack_ok_ && recovery_ == Recovery::kOpen && !tlp_end_ && !scoreboard_.any_sacked() &&
               scoreboard_.lost_bytes() == 0;
  if (probe) {
    TimePoint pto = now + Rack::ProbeTimeout(rtt_.srtt(), LoneSegmentInFlight());
    if (pto < rto_at) {
      SetXmitTimer(XmitTimer::kLossProbe, pto);
      return;
    }
  }
  SetXmitTimer(XmitTimer::kRto, rto_at);
}

void TcpConnection::OnTimer(TimePoint now) {
  if (state_ == State::kClosed) return;
  if (wait_deadline_ && now >= *wait_deadline_) {
    wait_deadline_.reset();
    switch (state_) {
      case State::kPending:  // the decision (the proxy's answer) never came
        SendRst(0, rcv_nxt_, true);
        EnterClosed(true, true);
        return;
      case State::kTimeWait:
        EnterClosed(false, true);
        return;
      default:
        break;
    }
  }
  if (!xmit_deadline_ || now < *xmit_deadline_) return;
  XmitTimer kind = xmit_timer_;
  xmit_deadline_.reset();
  xmit_timer_ = XmitTimer::kNone;
  switch (kind) {
    case XmitTimer::kReorder:
      // RACK's reordering window has passed for segments still missing (RFC 8985 6.3).
      reo_deadline_ = rack_.DetectLoss(scoreboard_, now, recovery_ != Recovery::kOpen, mss_, rtt_.srtt());
      if (recovery_ == Recovery::kOpen && scoreboard_.lost_bytes()) {
        EnterFastRecovery(snd_nxt_ - snd_una_);
        cc_.OnRecoveryAck(0, Pipe());
      }
      Flush(now);
      ArmRetransmitTimer(now, true);
      break;
    case XmitTimer::kLossProbe:
      SendLossProbe(now);
      break;
    case XmitTimer::kRto:
      OnRetransmitTimeout(now);
      break;
    case XmitTimer::kPersist:
      OnPersistTimeout(now);
      break;
    case XmitTimer::kNone:
      break;
  }
}

void TcpConnection::OnRetransmitTimeout(TimePoint now) {
  bool half_open = state_ == State::kSynReceived;
  if (++backoffs_ > (half_open ? kMaxSynAckRetries : kMaxBackoffs)) {
    SendRst(snd_nxt_, rcv_nxt_, true);
    EnterClosed(true, true);
    return;
  }
  if (half_open) {
    ++counters_.retransmits;
    SendControl(kSyn | kAck, iss_);
    SetXmitTimer(XmitTimer::kRto, now + CurrentRto());
    return;
  }
  if (snd_una_ == snd_nxt_) return;
  ++counters_.timeouts;
  bool repeated = recovery_ == Recovery::kLoss;
  if (recovery_ == Recovery::kOpen) {
    cc_.SaveForUndo();
    undo_marker_ = snd_una_;
    undo_retrans_ = 0;
    undo_retrans_seen_ = false;
  }
  // The threshold drops once per loss: not again for a recovery already under way or a
  // repeated time-out (RFC 5681 3.1).
  cc_.OnTimeout(snd_nxt_ - snd_una_, recovery_ != Recovery::kOpen);
  frto_ = !repeated;
  recovery_ = Recovery::kLoss;
  recover_ = snd_nxt_;
  // Everything the peer does not hold goes again; after a second time-out in a row what
  // it SACKed too, as it may have dropped that (RFC 2018 section 8).
  scoreboard_.MarkAllLost(backoffs_ > 1);
  tlp_end_.reset();
  reo_deadline_.reset();
  dupacks_ = 0;
  Flush(now);
  SetXmitTimer(XmitTimer::kRto, now + CurrentRto());
}

void TcpConnection::OnPersistTimeout(TimePoint now) {
  if (++backoffs_ > kMaxBackoffs) {
    SendRst(snd_nxt_, rcv_nxt_, true);
    EnterClosed(true, true);
    return;
  }
  if (snd_wnd_ != 0) {
    // The window opened meanwhile: nothing to probe.
    Flush(now);
    ArmRetransmitTimer(now, true);
    return;
  }
  // Persist: probe the closed window with one byte, at ever longer intervals; the
  // backoff count restarts with every answer (UpdateSendWindow), so a reader may pause
  // for as long as it keeps answering.
  if (snd_nxt_ != snd_una_) {
    if (!scoreboard_.empty()) Retransmit(0, 1, now);
  } else {
    force_probe_ = true;
    Flush(now);
  }
  SetXmitTimer(XmitTimer::kPersist, now + CurrentRto());
}

}  // namespace vexa::engine
