// What leaves: new data as the windows allow, the retransmissions the scoreboard asks
// for (RFC 6675's NextSeg: lost segments first), the tail-loss probe, and the headers
// of every packet (ACK, SYN-ACK, FIN, RST) with the SACK blocks of what we hold.
#include <algorithm>

#include "engine/tcp/connection.h"

namespace vexa::engine {

uint32_t TcpConnection::SegmentPayload() const {
  size_t blocks = sack_ok_ ? std::min(reassembly_.pending_blocks(), kMaxSackBlocks) : 0;
  return mss_ - uint32_t(SackOptionSize(blocks));
}

size_t TcpConnection::SendSegment(uint32_t seq, uint8_t flags, size_t len) {
  // The payload stays in the queue: gather its pieces (a queue chunk holds at least
  // 2 KiB, so a handful cover any packet; a packet is cut short rather than copied).
  constexpr size_t kMaxPieces = 40;
  std::span<const uint8_t> pieces[kMaxPieces];
  size_t count = 0, got = 0;
  if (len) count = tx_.Spans(seq - tx_seq_, len, pieces, kMaxPieces, &got);
  if (got < len) {
    len = got;
    flags &= uint8_t(~kFin);  // the FIN goes with the last byte only
  }
  uint32_t segment = SegmentPayload();
  uint32_t win = AdvertisedWindow();
  TcpHeaderFields fields{seq, rcv_nxt_, uint8_t(flags | kAck),
                         uint16_t(std::min<uint32_t>(win >> rcv_wscale_, 0xffff))};
  SackBlock blocks[kMaxSackBlocks];
  if (sack_ok_ && reassembly_.pending_blocks()) fields.sack = {blocks, reassembly_.TakeBlocks(blocks, kMaxSackBlocks)};
  Emit(fields, {pieces, count}, len > segment ? uint16_t(segment) : 0, true);
  ack_pending_ = false;
  rcv_acked_ = rcv_nxt_;
  return len;
}

void TcpConnection::SendControl(uint8_t flags, uint32_t seq) {
  TcpHeaderFields fields{seq, rcv_nxt_, flags};
  uint32_t win = AdvertisedWindow();
  SackBlock blocks[kMaxSackBlocks];
  if (flags & kSyn) {
    fields.mss = TcpMssForMtu(config_.mtu, key_.client.addr.v6);
    fields.window_scale = snd_wscale_ || rcv_wscale_ ? int8_t(rcv_wscale_) : int8_t(-1);
    fields.window = uint16_t(std::min<uint32_t>(win, 0xffff));
    fields.sack_permitted = sack_ok_;
  } else {
    fields.window = uint16_t(std::min<uint32_t>(win >> rcv_wscale_, 0xffff));
    if (sack_ok_ && (flags & kAck) && reassembly_.pending_blocks())
      fields.sack = {blocks, reassembly_.TakeBlocks(blocks, kMaxSackBlocks)};
  }
  Emit(fields, {}, 0, false);
  ack_pending_ = false;
  rcv_acked_ = rcv_nxt_;
}

void TcpConnection::SendRst(uint32_t seq, uint32_t ack, bool with_ack) {
  Emit({seq, ack, uint8_t(with_ack ? (kRst | kAck) : kRst)}, {}, 0, false);
}

void TcpConnection::Emit(TcpHeaderFields fields, std::span<const std::span<const uint8_t>> payload,
                         uint16_t segment_size, bool data_packet) {
  auto scratch = out_.Scratch();
  bool partial = data_packet && config_.partial_checksum;
  size_t head = header_.Write(scratch, fields, payload, partial);
  if (!head) return;
  if (data_packet)
    out_.TransmitSegment(TcpPacket{scratch.subspan(0, head), payload, segment_size, partial});
  else
    out_.Transmit(scratch.subspan(0, head));
}

uint32_t TcpConnection::Retransmit(size_t i, uint32_t max, TimePoint now) {
  uint32_t segment = SegmentPayload();
  // A device that cuts super-packets takes a lost super-packet again as one.
  uint32_t burst = config_.max_super_packet ? std::max<uint32_t>(1, max_burst_ / mss_) * segment : segment;
  uint32_t allowed = std::min(max, burst);
  if (allowed >= segment) allowed -= allowed % segment;
  if (allowed == 0) return 0;
  SentSegment* s = &scoreboard_[i];
  uint32_t data_end = DataEnd();
  bool fin = fin_queued_ && s->end == data_end + 1;
  uint32_t data_len = (fin ? s->end - 1 : s->end) - s->start;
  if (data_len > allowed) {
    scoreboard_.Split(i, s->start + allowed);
    s = &scoreboard_[i];
    data_len = allowed;
    fin = false;
  }
  uint8_t flags = uint8_t(kAck | (fin ? kFin : 0));
  size_t sent = SendSegment(s->start, flags, data_len);
  if (sent < data_len) {
    // The queue's pieces ran out first: the rest stays lost, for the next packet.
    if (sent == 0) return 0;
    scoreboard_.Split(i, s->start + uint32_t(sent));
    s = &scoreboard_[i];
    fin = false;
  }
  uint32_t taken = uint32_t(sent) + (fin ? 1 : 0);
  scoreboard_.Retransmitted(i, now);
  ++counters_.retransmits;
  if (undo_marker_) {
    undo_retrans_ += std::max<uint32_t>(1, (uint32_t(sent) + mss_ - 1) / mss_);
    undo_retrans_seen_ = true;
  }
  if (recovery_ == Recovery::kFast) cc_.OnSentInRecovery(taken);
  return taken;
}

bool TcpConnection::RetransmitLost(TimePoint now, uint32_t& budget) {
  bool any = false;
  for (;;) {
    size_t i = scoreboard_.NextLost();
    if (i == SackScoreboard::kNotFound) break;
    // A whole segment (or the whole entry, when smaller) per packet: the window is
    // counted in bytes, but segments go whole.
    uint32_t need = std::min(scoreboard_[i].size(), SegmentPayload());
    if (budget < need) break;
    uint32_t n = Retransmit(i, budget, now);
    if (n == 0) break;
    budget -= std::min(budget, n);
    any = true;
  }
  return any;
}

bool TcpConnection::SendNewData(TimePoint now, uint32_t budget) {
  uint32_t first = snd_nxt_;
  uint32_t segment = SegmentPayload();
  uint32_t burst = std::max<uint32_t>(1, max_burst_ / mss_) * segment;
  for (;;) {
    uint32_t unsent = SeqLt(snd_nxt_, DataEnd()) ? DataEnd() - snd_nxt_ : 0;
    if (unsent == 0) break;
    uint32_t outstanding = snd_nxt_ - snd_una_;
    uint32_t rwnd = snd_wnd_ > outstanding ? snd_wnd_ - outstanding : 0;
    uint32_t usable = std::min(rwnd, budget);
    bool probe = force_probe_ && outstanding == 0;
    if (usable == 0 && probe) usable = 1;
    if (usable == 0) break;
    // Without Nagle: a short tail goes out at once, but never split a full segment
    // for a window that merely has a little room left.
    uint32_t len = std::min<uint32_t>({unsent, usable, burst});
    if (len < segment && len < unsent && !probe && outstanding > 0) break;
    // A super-packet carries whole segments only, except for the very end of the data.
    if (len > segment && len < unsent) len -= len % segment;
    force_probe_ = false;
    bool last = len == unsent;
    uint8_t flags = kAck | (last ? kPsh : 0);
    if (last && fin_queued_) flags |= kFin;
    size_t sent_len = SendSegment(snd_nxt_, flags, len);
    if (sent_len == 0) break;
    bool with_fin = (flags & kFin) && sent_len == len;
    uint32_t taken = uint32_t(sent_len) + (with_fin ? 1 : 0);
    snd_nxt_ += taken;
    budget -= std::min(budget, taken);
    if (recovery_ == Recovery::kFast) cc_.OnSentInRecovery(taken);
  }
  // Everything sent here left at one time, back to back: one record for all of it (the
  // scoreboard would fold the segments into one entry anyway).
  if (snd_nxt_ == first) return false;
  scoreboard_.OnSent(first, snd_nxt_, now);
  return true;
}

void TcpConnection::SendLossProbe(TimePoint now) {
  if (snd_una_ == snd_nxt_) return;
  ++counters_.loss_probes;
  // New data if the peer's window takes it (RFC 8985 7.3), else the last segment again.
  // New data goes as two segments, where the RFC sends one: the peer acknowledges every
  // second segment at once but may sit on a lone one for its delayed-ACK time (40 ms on
  // Linux, 200 ms on Windows), and an ACK is what the probe is for. (Linux's probe is
  // one packet of its send queue, several segments with segmentation offload.)
  uint32_t outstanding = snd_nxt_ - snd_una_;
  bool fresh = SeqLt(snd_nxt_, DataEnd()) && snd_wnd_ > outstanding &&
               SendNewData(now, std::min(snd_wnd_ - outstanding, 2 * SegmentPayload()));
  tlp_retrans_ = !fresh;
  if (!fresh && !scoreboard_.empty()) {
    size_t i = scoreboard_.size() - 1;
    const SentSegment& s = scoreboard_[i];
    bool fin = fin_queued_ && s.end == DataEnd() + 1;
    uint32_t data_end = fin ? s.end - 1 : s.end;
    uint32_t segment = SegmentPayload();
    if (data_end - s.start > segment) {
      scoreboard_.Split(i, data_end - segment);
      ++i;
    }
    Retransmit(i, segment, now);
  }
  tlp_end_ = snd_nxt_;
  SetXmitTimer(XmitTimer::kRto, now + CurrentRto());
}

void TcpConnection::Flush(TimePoint now) {
  flush_requested = false;
  if (state_ == State::kClosed || state_ == State::kPending) return;
  if (state_ == State::kSynReceived) {
    if (ack_pending_) SendControl(kSyn | kAck, iss_);
    return;
  }
  bool sent = false;
  if (resend_probe_) {
    // The window opened without taking a probe's byte: it goes again, first.
    resend_probe_ = false;
    if (!scoreboard_.empty() && !scoreboard_[0].sacked()) sent = Retransmit(0, 0xffffffff, now) > 0;
  }
  uint32_t pipe = Pipe();
  uint32_t budget = cc_.cwnd() > pipe ? cc_.cwnd() - pipe : 0;
  if (RetransmitLost(now, budget)) sent = true;
  if (SendNewData(now, budget)) sent = true;
  // A FIN with no data left to carry it.
  if (fin_queued_ && snd_nxt_ == DataEnd()) {
    SendSegment(snd_nxt_, kFin | kAck, 0);
    scoreboard_.OnSent(snd_nxt_, snd_nxt_ + 1, now);
    snd_nxt_ += 1;
    sent = true;
  }
  if (fin_queued_ && SeqGt(snd_nxt_, DataEnd())) {
    if (state_ == State::kEstablished)
      state_ = State::kFinWait1;
    else if (state_ == State::kCloseWait)
      state_ = State::kLastAck;
  }
  if (!sent && ack_pending_) SendControl(kAck, snd_nxt_);
  if (sent) {
    // The timer runs while data is in flight (RFC 6298 5.1); a probe's time-out starts
    // again with every new segment (RFC 8985 7.2).
    if (xmit_timer_ == XmitTimer::kNone || xmit_timer_ == XmitTimer::kLossProbe || xmit_timer_ == XmitTimer::kPersist)
      ArmRetransmitTimer(now, false);
  } else if (xmit_timer_ == XmitTimer::kNone && snd_nxt_ == snd_una_ && SeqLt(snd_nxt_, DataEnd())) {
    // A closed window with data waiting: probe it on a timer.
    ArmRetransmitTimer(now, false);
  }
}

}  // namespace vexa::engine
