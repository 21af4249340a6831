// Segments from the client: acceptance (RFC 9293 3.10.7.4, RFC 5961), resets, and the
// receive side (in-order delivery, out-of-order data, the client's FIN). What an ACK
// means for the data we sent is recovery.cpp's.
#include <algorithm>

#include "engine/tcp/connection.h"

namespace vexa::engine {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kTimeWait{2000};  // short: nothing here reuses ports quickly
// Challenge ACKs (RFC 5961) are sent at most this often per connection, as Linux's
// tcp_invalid_ratelimit does, so a stream of forged segments cannot make us flood.
constexpr milliseconds kChallengeAckInterval{500};

}  // namespace

void TcpConnection::OnSegment(const TcpSegment& seg, TimePoint now) {
  if (state_ == State::kClosed || state_ == State::kPending) return;
  uint32_t seg_len = uint32_t(seg.data.size()) + ((seg.flags & kSyn) ? 1 : 0) + ((seg.flags & kFin) ? 1 : 0);

  if (seg.flags & kRst) return OnReset(seg, now);
  if (seg.flags & kSyn) {
    if (state_ == State::kSynReceived && seg.seq == irs_) {
      SendControl(kSyn | kAck, iss_);  // our SYN-ACK was lost
    } else {
      SendChallengeAck(now);  // a stray SYN inside a connection (RFC 5961 section 4)
    }
    return;
  }
  if (!Acceptable(seg, seg_len)) {
    // Keep-alives (one below the next expected number), segments outside the window
    // and probes into a closed window: the peer is asking where we stand; answer at
    // once and drop the segment. Old data means a needless retransmission: say so.
    if (sack_ok_ && !seg.data.empty() && SeqLt(seg.seq, rcv_nxt_))
      reassembly_.ReportDuplicate(seg.seq, SeqMin(seg.seq + uint32_t(seg.data.size()), rcv_nxt_));
    ack_pending_ = true;
    Flush(now);
    return;
  }
  if (!(seg.flags & kAck)) return;

  if (state_ == State::kSynReceived) {
    if (seg.ack != iss_ + 1) {
      SendRst(seg.ack, 0, false);
      return;
    }
    state_ = State::kEstablished;
    snd_una_ = seg.ack;
    snd_wnd_ = uint32_t(seg.window) << snd_wscale_;
    snd_wl1_ = seg.seq;
    snd_wl2_ = seg.ack;
    xmit_deadline_.reset();
    xmit_timer_ = XmitTimer::kNone;
    backoffs_ = 0;
    if (listener_) listener_->OnTcpWritable();
  }

  if (!ProcessAck(seg, now)) {
    // It acknowledges what was never sent: an ACK says where we are, the segment goes.
    Flush(now);
    return;
  }
  if (state_ == State::kClosed) return;
  ProcessData(seg, now);
  if (state_ == State::kClosed) return;
  if (ack_pending_ || !tx_.empty() || fin_queued_ || scoreboard_.lost_bytes()) RequestFlush();
}

void TcpConnection::OnReset(const TcpSegment& seg, TimePoint now) {
  uint32_t wnd = std::max<uint32_t>(rcv_adv_edge_ - rcv_nxt_, 1);
  bool in_window = SeqLe(rcv_nxt_, seg.seq) && SeqLt(seg.seq, rcv_nxt_ + wnd);
  if (state_ == State::kSynReceived) {
    // Before the handshake completes, any reset inside the window ends it (as Linux).
    if (in_window) EnterClosed(true, true);
    return;
  }
  // RFC 5961 3.2 as Linux applies it: a reset at exactly the next expected number ends
  // the connection; so does one at the number before it once the client's FIN came
  // (its FIN took that number), or one at the end of the highest block we SACKed (the
  // client's own next number may lie there). Elsewhere in the window it may be forged:
  // a challenge ACK lets a genuine sender answer with the exact number. Outside the
  // window it is dropped unanswered.
  uint32_t sacked_end = 0;
  bool exact = seg.seq == rcv_nxt_ || (fin_received_ && seg.seq == rcv_nxt_ - 1) ||
               (reassembly_.HighestEnd(&sacked_end) && seg.seq == sacked_end);
  if (exact) {
    EnterClosed(true, true);
  } else if (in_window) {
    SendChallengeAck(now);
  }
}

void TcpConnection::SendChallengeAck(TimePoint now) {
  if (last_challenge_ack_ && now - *last_challenge_ack_ < kChallengeAckInterval) return;
  last_challenge_ack_ = now;
  SendControl(kAck, snd_nxt_);
}

bool TcpConnection::OnUncheckedSegment(const TcpSegment& seg, uint32_t payload_sum_left, TimePoint now) {
  size_t n = seg.data.size();
  uint32_t wnd = SeqGt(rcv_adv_edge_, rcv_nxt_) ? rcv_adv_edge_ - rcv_nxt_ : 0;
  // The bulk of an upload: in-order data that the window takes whole, carrying only an
  // ACK, while data is taken. It is delivered whole, so it can go to its place in the
  // queue before the checksum is known, and be taken back if that is wrong.
  bool bulk = n > 0 && seg.seq == rcv_nxt_ && n <= wnd && (seg.flags & (kSyn | kRst | kFin | kAck)) == kAck &&
              SeqLe(seg.ack, snd_nxt_) &&
              (state_ == State::kEstablished || state_ == State::kFinWait1 || state_ == State::kFinWait2);
  if (!bulk) {
    if (!PayloadChecksumOk(payload_sum_left, seg.data)) return false;
    OnSegment(seg, now);
    return true;
  }
  std::span<uint8_t> room[2];
  size_t pieces = rx_.ReserveToAppend(n, room, 2);
  uint32_t sum = payload_sum_left;
  size_t at = 0;
  for (size_t i = 0; i < pieces && at < n; ++i) {
    size_t take = std::min(room[i].size(), n - at);
    sum = ChecksumCopyAt(sum, at, room[i].data(), seg.data.subspan(at, take));
    at += take;
  }
  if (at < n || ChecksumFinish(sum) != 0) {
    rx_.Commit(0);
    if (at == n) return false;
    // Too little room in two pieces (a segment larger than a chunk): the plain way.
    if (!PayloadChecksumOk(payload_sum_left, seg.data)) return false;
    OnSegment(seg, now);
    return true;
  }
  rx_.Commit(n);
  staged_from_ = seg.data.data();
  staged_len_ = n;
  OnSegment(seg, now);
  // Not delivered after all (never expected of a segment like this): take it back.
  if (staged_len_) {
    rx_.DropBack(staged_len_);
    staged_len_ = 0;
    Recharge();
  }
  return true;
}

bool TcpConnection::Acceptable(const TcpSegment& seg, uint32_t len) const {
  // RFC 9293, 3.10.7.4: the four cases of segment length against receive window.
  uint32_t wnd = SeqGt(rcv_adv_edge_, rcv_nxt_) ? rcv_adv_edge_ - rcv_nxt_ : 0;
  auto in_window = [&](uint32_t s) { return SeqLe(rcv_nxt_, s) && SeqLt(s, rcv_nxt_ + wnd); };
  if (len == 0) return wnd == 0 ? seg.seq == rcv_nxt_ : in_window(seg.seq);
  // A bare FIN takes no buffer: the end of the stream is taken even by a closed window.
  if (wnd == 0) return seg.data.empty() && (seg.flags & kFin) && seg.seq == rcv_nxt_;
  return in_window(seg.seq) || in_window(seg.seq + len - 1);
}

void TcpConnection::ProcessData(const TcpSegment& seg, TimePoint now) {
  if (state_ != State::kEstablished && state_ != State::kFinWait1 && state_ != State::kFinWait2) {
    // The client already sent its FIN: later data is a protocol error; just re-ACK.
    if (!seg.data.empty() || (seg.flags & kFin)) ack_pending_ = true;
    return;
  }
  std::span<const uint8_t> data = seg.data;
  uint32_t seq = seg.seq;
  bool fin = seg.flags & kFin;
  // Trim what was already received (a retransmission that overlaps: reported).
  if (SeqLt(seq, rcv_nxt_)) {
    uint32_t skip = rcv_nxt_ - seq;
    if (sack_ok_ && !data.empty())
      reassembly_.ReportDuplicate(seq, seq + std::min<uint32_t>(skip, uint32_t(data.size())));
    if (skip > data.size()) {
      data = {};
    } else {
      data = data.subspan(skip);
    }
    seq = rcv_nxt_;
  }
  // Trim what lies beyond the window.
  uint32_t win_end = rcv_adv_edge_;
  if (SeqGt(seq + uint32_t(data.size()), win_end)) {
    uint32_t room = SeqGt(win_end, seq) ? win_end - seq : 0;
    data = data.subspan(0, room);
    fin = false;
  }
  if (data.empty() && !fin) return;

  if (seq != rcv_nxt_) {
    // Out of order: keep it (bounded by the window) and send a duplicate ACK, with the
    // SACK blocks, at once.
    reassembly_.Insert(seq, data, rcv_cap_);
    if (fin) ooo_fin_seq_ = seq + uint32_t(data.size());
    Recharge();
    ack_pending_ = true;
    Flush(now);
    return;
  }

  bool had_ooo = !reassembly_.empty();
  if (!data.empty()) DeliverInOrder(data);
  // Pull in whatever the out-of-order store now continues.
  if (had_ooo) {
    reassembly_.Pull(rcv_nxt_, [this](std::span<const uint8_t> more) { DeliverInOrder(more); });
    Recharge();
  }
  bool got_fin = fin || (ooo_fin_seq_ && *ooo_fin_seq_ == rcv_nxt_);
  if (got_fin) ReceiveFin(now);
  ack_pending_ = true;
  // ACK at the batch end normally, but at once after a quarter window (at most 64 KiB)
  // so a sender limited by its congestion window keeps its ACK clock.
  uint32_t unacked = rcv_nxt_ - rcv_acked_;
  uint32_t ack_every = std::max<uint32_t>(2u * mss_, std::min<uint32_t>(64 * 1024, rcv_cap_ / 4));
  if (had_ooo || got_fin || unacked >= ack_every) Flush(now);  // also fill holes quickly, ACK FINs at once
  if (listener_) listener_->OnTcpReadable();
}

void TcpConnection::DeliverInOrder(std::span<const uint8_t> data) {
  rcv_nxt_ += uint32_t(data.size());
  if (staged_len_ && data.data() == staged_from_ && data.size() == staged_len_) {
    staged_len_ = 0;  // already in the queue (OnUncheckedSegment)
  } else {
    if (staged_len_) {
      // Other bytes than the staged ones: those go, these are appended in their place.
      rx_.DropBack(staged_len_);
      staged_len_ = 0;
    }
    size_t taken = rx_.empty() && listener_ ? std::min(listener_->OnTcpData(data), data.size()) : 0;
    rx_.Append(data.subspan(taken));
  }
  Recharge();
  // Bytes left in the queue are judged when the relay takes them (ConsumeRx): a relay
  // that writes once per batch of packets holds a batch here without falling behind.
  if (rx_.empty()) GrowReceiveWindow();
}

void TcpConnection::ReceiveFin(TimePoint now) {
  if (fin_received_) return;
  fin_received_ = true;
  ooo_fin_seq_.reset();
  rcv_nxt_ += 1;
  switch (state_) {
    case State::kEstablished:
      state_ = State::kCloseWait;
      break;
    case State::kFinWait1:
      state_ = SeqGt(snd_una_, DataEnd()) ? State::kTimeWait : State::kClosing;
      break;
    case State::kFinWait2:
      state_ = State::kTimeWait;
      break;
    default:
      break;
  }
  if (state_ == State::kTimeWait) {
    wait_deadline_ = now + kTimeWait;
    xmit_deadline_.reset();
    xmit_timer_ = XmitTimer::kNone;
    out_.DeadlineChanged(*this);
  }
}

}  // namespace vexa::engine
