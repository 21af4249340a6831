#include "engine/tcp/connection.h"

#include <algorithm>

namespace vexatun {
namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

bool SeqLe(uint32_t a, uint32_t b) { return int32_t(a - b) <= 0; }
bool SeqGt(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }

constexpr milliseconds kMinRto{200};
constexpr milliseconds kMaxRto{60000};
constexpr milliseconds kInitialRto{1000};
// Unanswered retransmissions (or window probes) before the connection is given up.
constexpr int kMaxBackoffs = 12;
// SYN-ACKs resent before a half-open connection is given up: 1+2+4+8+16+32 s, about a
// minute, as the kernels of the clients do.
constexpr int kMaxSynAckRetries = 5;
constexpr milliseconds kTimeWait{2000};        // short: nothing here reuses ports quickly
// FIN-WAIT-2 without a segment from the client for this long ends the connection.
constexpr milliseconds kFinWait2Idle{60000};
constexpr uint32_t kInitialReceiveWindow = 64 * 1024;
constexpr uint32_t kInitialCwndSegments = 10;
constexpr size_t kWorthwhileSendSpace = 64 * 1024;

uint16_t MssFor(uint32_t mtu, bool v6) {
  uint32_t overhead = (v6 ? 40u : 20u) + 20u;
  return uint16_t(std::clamp<uint32_t>(mtu > overhead ? mtu - overhead : 536, 536, 65495));
}

}  // namespace

void TcpOutput::TransmitSegment(const TcpPacket& packet) {
  std::vector<uint8_t> bytes(packet.head.begin(), packet.head.end());
  for (const auto& piece : packet.body) bytes.insert(bytes.end(), piece.begin(), piece.end());
  Transmit(bytes);
}

TcpConnection::TcpConnection(const FlowKey& key, const TcpSegment& syn, const TcpConfig& config,
                             uint32_t isn, TcpOutput& out)
    : key_(key), config_(config), out_(out), header_(key.server, key.client), iss_(isn), snd_una_(isn), snd_nxt_(isn),
      snd_max_(isn), tx_seq_(isn + 1), irs_(syn.seq), rcv_nxt_(syn.seq + 1),
      rcv_adv_edge_(syn.seq + 1), rcv_acked_(syn.seq + 1) {
  bool v6 = key.client.addr.v6;
  uint16_t ours = MssFor(config.mtu, v6);
  uint16_t theirs = syn.mss ? syn.mss : uint16_t(v6 ? 1220 : 536);
  mss_ = std::min(ours, theirs);
  if (syn.window_scale >= 0) {
    snd_wscale_ = uint8_t(syn.window_scale);
    while (rcv_wscale_ < 14 && (uint64_t(config.receive_buffer) >> rcv_wscale_) > 0xffff) ++rcv_wscale_;
  }
  uint32_t limit = rcv_wscale_ ? config.receive_buffer : std::min<uint32_t>(config.receive_buffer, 0xffff);
  rcv_cap_ = config.moderate_receive_buffer ? std::min(limit, kInitialReceiveWindow) : limit;
  config_.receive_buffer = limit;
  round_start_ = rcv_nxt_;
  snd_wnd_ = syn.window;  // a SYN's window is never scaled
  cwnd_ = kInitialCwndSegments * mss_;
  max_burst_ = mss_;
  if (config.max_super_packet) {
    uint32_t headers = (v6 ? 40u : 20u) + 20u;
    uint32_t room = std::min<uint32_t>(config.max_super_packet, 0xffff) - headers;
    max_burst_ = std::max<uint32_t>(1, room / mss_) * mss_;
  }
}

TcpConnection::~TcpConnection() {
  if (config_.budget) config_.budget->used -= charged_;
}

void TcpConnection::Recharge() {
  if (!config_.budget) return;
  uint64_t held = rx_.size() + tx_.size() + ooo_bytes_;
  config_.budget->used = config_.budget->used - charged_ + held;
  charged_ = held;
}

uint32_t TcpConnection::QueueFloor() const { return std::max<uint32_t>(16 * 1024, 2u * mss_); }

void TcpConnection::AwaitDecision(TimePoint now) {
  if (state_ != State::kPending) return;
  wait_deadline_ = now + config_.pending_timeout;
  out_.DeadlineChanged(*this);
}

void TcpConnection::Accept(TimePoint now) {
  if (state_ != State::kPending) return;
  wait_deadline_.reset();
  state_ = State::kSynReceived;
  snd_nxt_ = iss_ + 1;
  snd_max_ = snd_nxt_;
  SendControl(kSyn | kAck, iss_);
  ArmRto(now);
}

void TcpConnection::Reject() {
  if (state_ != State::kPending) return;
  SendRst(0, rcv_nxt_, true);
  EnterClosed(true, false);
}

uint32_t TcpConnection::OpenWindow() const {
  uint32_t buffered = uint32_t(rx_.size());
  uint32_t win = rcv_cap_ > buffered ? rcv_cap_ - buffered : 0;
  // The shared budget closes windows as it fills.
  if (config_.budget) win = uint32_t(std::min<uint64_t>(win, config_.budget->Room(buffered, QueueFloor())));
  return win;
}

uint32_t TcpConnection::AdvertisedWindow() {
  uint32_t win = OpenWindow();
  // Never move the right edge of the window backwards.
  uint32_t promised = SeqGt(rcv_adv_edge_, rcv_nxt_) ? rcv_adv_edge_ - rcv_nxt_ : 0;
  win = std::max(win, promised);
  win = (win >> rcv_wscale_) << rcv_wscale_;
  if (state_ == State::kSynReceived || state_ == State::kPending) win = std::min<uint32_t>(win, 0xffff);
  rcv_adv_edge_ = rcv_nxt_ + win;
  return win;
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
  uint32_t win = AdvertisedWindow();
  TcpHeaderFields fields{seq, rcv_nxt_, uint8_t(flags | kAck), uint16_t(std::min<uint32_t>(win >> rcv_wscale_, 0xffff))};
  Emit(fields, {pieces, count}, len > mss_ ? mss_ : 0, true);
  ack_pending_ = false;
  rcv_acked_ = rcv_nxt_;
  return len;
}

void TcpConnection::SendControl(uint8_t flags, uint32_t seq) {
  TcpHeaderFields fields{seq, rcv_nxt_, flags};
  uint32_t win = AdvertisedWindow();
  if (flags & kSyn) {
    fields.mss = MssFor(config_.mtu, key_.client.addr.v6);
    fields.window_scale = snd_wscale_ || rcv_wscale_ ? int8_t(rcv_wscale_) : int8_t(-1);
    fields.window = uint16_t(std::min<uint32_t>(win, 0xffff));
  } else {
    fields.window = uint16_t(std::min<uint32_t>(win >> rcv_wscale_, 0xffff));
  }
  Emit(fields, {}, 0, false);
  ack_pending_ = false;
  rcv_acked_ = rcv_nxt_;
}

void TcpConnection::SendRst(uint32_t seq, uint32_t ack, bool with_ack) {
  Emit({seq, ack, uint8_t(with_ack ? (kRst | kAck) : kRst)}, {}, 0, false);
}

void TcpConnection::Emit(const TcpHeaderFields& fields, std::span<const std::span<const uint8_t>> payload,
                         uint16_t segment_size, bool data_packet) {
  auto scratch = out_.Scratch();
  bool partial = data_packet && config_.partial_checksum;
  size_t head = header_.Write(scratch, fields, payload, partial);
  if (!head) return;
  if (data_packet) out_.TransmitSegment(TcpPacket{scratch.subspan(0, head), payload, segment_size, partial});
  else out_.Transmit(scratch.subspan(0, head));
}

void TcpConnection::EnterClosed(bool reset, bool notify) {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  rto_deadline_.reset();
  wait_deadline_.reset();
  tx_.Clear();
  ooo_.clear();
  ooo_bytes_ = 0;
  if (reset) {
    rx_.Clear();
    staged_len_ = 0;
  }
  Recharge();
  if (notify && listener_) listener_->OnTcpClosed(reset);
}

void TcpConnection::Abort() {
  if (state_ == State::kClosed) return;
  if (state_ != State::kPending) SendRst(snd_nxt_, rcv_nxt_, true);
  else SendRst(0, rcv_nxt_, true);
  EnterClosed(true, false);
}

void TcpConnection::RequestFlush() {
  if (!flush_requested) out_.RequestFlush(*this);
}

void TcpConnection::ArmRto(TimePoint now) {
  bool earlier = !rto_deadline_ || now + rto_ < *rto_deadline_;
  rto_deadline_ = now + rto_;
  if (earlier) out_.DeadlineChanged(*this);
}

std::optional<TimePoint> TcpConnection::Deadline() const {
  if (rto_deadline_ && wait_deadline_) return std::min(*rto_deadline_, *wait_deadline_);
  return rto_deadline_ ? rto_deadline_ : wait_deadline_;
}

void TcpConnection::OnSegment(const TcpSegment& seg, TimePoint now) {
  if (state_ == State::kClosed || state_ == State::kPending) return;
  uint32_t seg_len = uint32_t(seg.data.size()) + ((seg.flags & kSyn) ? 1 : 0) + ((seg.flags & kFin) ? 1 : 0);

  if (seg.flags & kRst) {
    // Accept a reset only inside the receive window (RFC 5961's blind-reset guard, relaxed
    // to the whole window).
    uint32_t win = std::max<uint32_t>(rcv_adv_edge_ - rcv_nxt_, 1);
    if (SeqLe(rcv_nxt_, seg.seq) && SeqLt(seg.seq, rcv_nxt_ + win)) EnterClosed(true, true);
    return;
  }
  if (seg.flags & kSyn) {
    if (state_ == State::kSynReceived && seg.seq == irs_) {
      SendControl(kSyn | kAck, iss_);  // our SYN-ACK was lost
    } else {
      ack_pending_ = true;  // a stray SYN inside a connection gets a plain ACK (RFC 5961)
      RequestFlush();
    }
    return;
  }
  if (!Acceptable(seg, seg_len)) {
    // Keep-alives (one below the next expected number), segments outside the window
    // and probes into a closed window: the peer is asking where we stand; answer at
    // once and drop the segment.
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
    rto_deadline_.reset();
    backoffs_ = 0;
    if (listener_) listener_->OnTcpWritable();
  }

  ProcessAck(seg, now);
  if (state_ == State::kClosed) return;
  ProcessData(seg, now);
  if (state_ == State::kClosed) return;
  if (state_ == State::kFinWait2 && seg_len > 0) {
    // Idle means idle: a client still sending keeps its half of the connection.
    wait_deadline_ = now + kFinWait2Idle;
  }
  if (ack_pending_ || !tx_.empty() || fin_queued_) RequestFlush();
}

bool TcpConnection::OnUncheckedSegment(const TcpSegment& seg, uint32_t payload_sum_left, TimePoint now) {
  size_t n = seg.data.size();
  uint32_t wnd = SeqGt(rcv_adv_edge_, rcv_nxt_) ? rcv_adv_edge_ - rcv_nxt_ : 0;
  // The bulk of an upload: in-order data that the window takes whole, carrying only an
  // ACK, while data is taken. It is delivered whole, so it can go to its place in the
  // queue before the checksum is known, and be taken back if that is wrong.
  bool bulk = n > 0 && seg.seq == rcv_nxt_ && n <= wnd && (seg.flags & (kSyn | kRst | kFin | kAck)) == kAck &&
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

milliseconds TcpConnection::EstimatedRto() const {
  if (!srtt_) return kInitialRto;
  return std::clamp(duration_cast<milliseconds>(*srtt_ + 4 * rttvar_) + milliseconds(1), kMinRto, kMaxRto);
}

void TcpConnection::ProcessAck(const TcpSegment& seg, TimePoint now) {
  uint32_t ack = seg.ack;
  if (SeqGt(ack, snd_max_)) {
    ack_pending_ = true;  // acknowledges something never sent
    return;
  }
  uint32_t new_wnd = uint32_t(seg.window) << snd_wscale_;
  if (SeqLe(ack, snd_una_)) {
    // A closed window is no loss signal: its ACKs answer our probes.
    bool dup = ack == snd_una_ && seg.data.empty() && !(seg.flags & kFin) && new_wnd == snd_wnd_ &&
               new_wnd != 0 && snd_max_ != snd_una_;
    if (ack == snd_una_) {
      if (snd_wnd_ == 0) {
        // A reader that paused is not a dead peer: every answer to a probe shows it alive.
        backoffs_ = 0;
        // The window opened without taking the probe's byte: send again from it.
        if (new_wnd != 0) snd_nxt_ = snd_una_;
      }
      snd_wnd_ = new_wnd;
    }
    if (!dup) return;
    if (in_recovery_) {
      cwnd_ += mss_;  // each duplicate means a segment left the network
      RequestFlush();
      return;
    }
    if (++dupacks_ == 3) {
      uint32_t flight = snd_max_ - snd_una_;
      ssthresh_ = std::max<uint32_t>(flight / 2, 2u * mss_);
      cwnd_ = ssthresh_ + 3u * mss_;
      recover_ = snd_max_;
      in_recovery_ = true;
      RetransmitFirst();
      ArmRto(now);
    }
    return;
  }

  // New data acknowledged.
  uint32_t acked = ack - snd_una_;
  snd_una_ = ack;
  if (SeqLt(snd_nxt_, snd_una_)) snd_nxt_ = snd_una_;
  snd_wnd_ = new_wnd;
  dupacks_ = 0;
  // New data got through: the timer's backoff ends (the RTT estimate stands, RFC 6298
  // 5.7), so a loss right after a long pause or a window probe is not waited out for
  // a minute.
  backoffs_ = 0;
  rto_ = EstimatedRto();
  if (rtt_seq_ && SeqLe(*rtt_seq_, ack)) {
    auto sample = duration_cast<microseconds>(now - rtt_sent_);
    if (!srtt_) {
      srtt_ = sample;
      rttvar_ = sample / 2;
    } else {
      auto diff = *srtt_ > sample ? *srtt_ - sample : sample - *srtt_;
      rttvar_ = (3 * rttvar_ + diff) / 4;
      srtt_ = (7 * *srtt_ + sample) / 8;
    }
    rto_ = EstimatedRto();
    rtt_seq_.reset();
  }
  // Free acknowledged bytes (the FIN occupies one number past the data).
  uint32_t data_acked_to = SeqLt(DataEnd(), ack) ? DataEnd() : ack;
  if (SeqGt(data_acked_to, tx_seq_)) {
    size_t n = data_acked_to - tx_seq_;
    tx_.Consume(n);
    tx_seq_ = data_acked_to;
    Recharge();
    if (listener_ && !fin_queued_) listener_->OnTcpWritable();
  }
  if (in_recovery_) {
    if (SeqLe(recover_, ack)) {
      in_recovery_ = false;
      cwnd_ = ssthresh_;
    } else {
      // Partial ACK: the next hole is lost too.
      cwnd_ = cwnd_ > acked ? cwnd_ - acked + mss_ : mss_;
      RetransmitFirst();
    }
  } else if (cwnd_ < ssthresh_) {
    cwnd_ += std::min<uint32_t>(acked, mss_);
  } else {
    cwnd_ += std::max<uint32_t>(1, uint32_t(uint64_t(mss_) * mss_ / cwnd_));
  }
  cwnd_ = std::min<uint32_t>(cwnd_, 64u << 20);

  bool fin_acked = fin_queued_ && SeqGt(snd_max_, DataEnd()) && ack == DataEnd() + 1;
  if (snd_una_ == snd_max_) rto_deadline_.reset();
  else ArmRto(now);

  if (fin_acked) {
    switch (state_) {
      case State::kFinWait1:
        state_ = State::kFinWait2;
        wait_deadline_ = now + kFinWait2Idle;
        out_.DeadlineChanged(*this);
        break;
      case State::kClosing:
        state_ = State::kTimeWait;
        wait_deadline_ = now + kTimeWait;
        out_.DeadlineChanged(*this);
        break;
      case State::kLastAck:
        EnterClosed(false, true);
        break;
      default:
        break;
    }
  }
}

void TcpConnection::RetransmitFirst() {
  uint32_t data_left = SeqLt(snd_una_, DataEnd()) ? DataEnd() - snd_una_ : 0;
  size_t len = std::min<size_t>(data_left, mss_);
  ++retransmits_;
  rtt_seq_.reset();  // Karn: never time a retransmitted segment
  if (len) {
    SendSegment(snd_una_, kAck, len);
  } else if (fin_queued_ && SeqGt(snd_max_, DataEnd())) {
    SendSegment(DataEnd(), kFin | kAck, 0);
  }
}

void TcpConnection::ProcessData(const TcpSegment& seg, TimePoint now) {
  (void)now;
  if (state_ != State::kEstablished && state_ != State::kFinWait1 && state_ != State::kFinWait2) {
    // The client already sent its FIN: later data is a protocol error; just re-ACK.
    if (!seg.data.empty() || (seg.flags & kFin)) ack_pending_ = true;
    return;
  }
  std::span<const uint8_t> data = seg.data;
  uint32_t seq = seg.seq;
  bool fin = seg.flags & kFin;
  // Trim what was already received.
  if (SeqLt(seq, rcv_nxt_)) {
    uint32_t skip = rcv_nxt_ - seq;
    if (skip > data.size()) {
      data = {};
      seq = rcv_nxt_;
    } else {
      data = data.subspan(skip);
      seq = rcv_nxt_;
    }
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
    // Out of order: keep it (bounded by the window) and send a duplicate ACK at once.
    if (!data.empty() && ooo_bytes_ + data.size() <= rcv_cap_) {
      auto it = ooo_.find(seq);
      if (it == ooo_.end() || it->second.size() < data.size()) {
        if (it != ooo_.end()) ooo_bytes_ -= it->second.size();
        ooo_[seq].assign(data.begin(), data.end());
        ooo_bytes_ += data.size();
      }
    }
    if (fin) ooo_fin_seq_ = seq + uint32_t(data.size());
    Recharge();
    ack_pending_ = true;
    Flush(now);
    return;
  }

  bool had_ooo = !ooo_.empty();
  if (!data.empty()) DeliverInOrder(data);
  // Pull in whatever the out-of-order store now continues.
  while (!ooo_.empty()) {
    auto it = ooo_.begin();
    uint32_t s = it->first;
    uint32_t e = s + uint32_t(it->second.size());
    if (SeqGt(s, rcv_nxt_)) break;
    if (SeqGt(e, rcv_nxt_)) {
      std::span<const uint8_t> rest(it->second);
      DeliverInOrder(rest.subspan(rcv_nxt_ - s));
    }
    ooo_bytes_ -= it->second.size();
    ooo_.erase(it);
  }
  if (had_ooo) Recharge();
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

void TcpConnection::GrowReceiveWindow() {
  // Moderation: once a whole window arrived and the relay took at least half a window
  // of it meanwhile, the client is limited by our window rather than by the relay:
  // double it. What the relay took counts, not what waits at the moment of the check: a
  // relay that keeps pace may still hold a backlog behind a momentarily full socket.
  if (rcv_cap_ >= config_.receive_buffer) return;
  uint32_t arrived = rcv_nxt_ - round_start_;
  if (arrived < rcv_cap_) return;
  int64_t taken = int64_t(arrived) - (int64_t(rx_.size()) - int64_t(round_queued_));
  if (taken >= int64_t(rcv_cap_ / 2)) rcv_cap_ = std::min(rcv_cap_ * 2, config_.receive_buffer);
  round_start_ = rcv_nxt_;
  round_queued_ = rx_.size();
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
    rto_deadline_.reset();
    out_.DeadlineChanged(*this);
  }
}

void TcpConnection::ConsumeRx(size_t n) {
  size_t before = rx_.size();
  rx_.Consume(n);
  Recharge();
  GrowReceiveWindow();
  // A window update is worth a packet once the window opened by at least two segments
  // or half of it; anything smaller would only cost the client an interrupt.
  uint32_t promised = SeqGt(rcv_adv_edge_, rcv_nxt_) ? rcv_adv_edge_ - rcv_nxt_ : 0;
  uint32_t now_open = OpenWindow();
  if (before != rx_.size() && now_open > promised &&
      (now_open - promised >= 2u * mss_ || now_open - promised >= rcv_cap_ / 2)) {
    ack_pending_ = true;
    RequestFlush();
  }
}

size_t TcpConnection::SendSpace() const {
  if (fin_queued_ || state_ == State::kClosed || state_ == State::kPending) return 0;
  size_t space = tx_.size() < config_.send_buffer ? config_.send_buffer - tx_.size() : 0;
  if (config_.budget) space = size_t(std::min<uint64_t>(space, config_.budget->Room(tx_.size(), QueueFloor())));
  return space;
}

bool TcpConnection::SendSpaceWorthFilling() const {
  size_t space = SendSpace();
  if (space == 0) return false;
  return tx_.empty() || space >= std::min<size_t>(kWorthwhileSendSpace, config_.send_buffer / 4);
}

size_t TcpConnection::Send(std::span<const uint8_t> data) {
  size_t n = std::min(data.size(), SendSpace());
  if (!n) return 0;
  tx_.Append(data.subspan(0, n));
  Recharge();
  RequestFlush();
  return n;
}

size_t TcpConnection::SendReserve(std::span<uint8_t>* out, size_t max) {
  size_t space = SendSpace();
  if (!space) return 0;
  size_t n = tx_.Reserve(space, out, max);
  // Never offer more than the space left.
  size_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    if (total + out[i].size() > space) out[i] = out[i].subspan(0, space - total);
    total += out[i].size();
  }
  return n;
}

void TcpConnection::SendCommit(size_t n) {
  tx_.Commit(n);
  Recharge();
  if (n) RequestFlush();
}

void TcpConnection::Shutdown() {
  if (fin_queued_ || state_ == State::kClosed) return;
  fin_queued_ = true;
  RequestFlush();
}

void TcpConnection::Flush(TimePoint now) {
  flush_requested = false;
  if (state_ == State::kClosed || state_ == State::kPending) return;
  if (state_ == State::kSynReceived) {
    if (ack_pending_) SendControl(kSyn | kAck, iss_);
    return;
  }
  bool sent = false;
  uint32_t wnd = std::min(snd_wnd_, cwnd_);
  for (;;) {
    uint32_t flight = snd_nxt_ - snd_una_;
    uint32_t unsent = SeqLt(snd_nxt_, DataEnd()) ? DataEnd() - snd_nxt_ : 0;
    if (unsent == 0) break;
    uint32_t usable = wnd > flight ? wnd - flight : 0;
    if (usable == 0 && force_probe_ && flight == 0) usable = 1;
    if (usable == 0) break;
    // Without Nagle: a short tail goes out at once, but never split a full segment
    // for a window that merely has a little room left.
    uint32_t len = std::min<uint32_t>({unsent, usable, max_burst_});
    if (len < mss_ && len < unsent && !force_probe_ && flight > 0) break;
    // A super-packet carries whole segments only, except for the very end of the data.
    if (len > mss_ && len < unsent) len -= len % mss_;
    bool probe = force_probe_;
    force_probe_ = false;
    bool last = len == unsent;
    uint8_t flags = kAck | (last ? kPsh : 0);
    if (last && fin_queued_) flags |= kFin;
    size_t sent_len = SendSegment(snd_nxt_, flags, len);
    bool with_fin = (flags & kFin) && sent_len == len;
    if (!rtt_seq_ && snd_nxt_ == snd_max_ && !probe) {  // a probe's answer may take minutes
      rtt_seq_ = snd_nxt_ + uint32_t(sent_len);
      rtt_sent_ = now;
    }
    if (SeqLt(snd_nxt_, snd_max_)) ++retransmits_;
    snd_nxt_ += uint32_t(sent_len) + (with_fin ? 1 : 0);
    if (sent_len == 0) break;
    if (SeqGt(snd_nxt_, snd_max_)) snd_max_ = snd_nxt_;
    sent = true;
    if (!rto_deadline_) ArmRto(now);
  }
  // A FIN with no data left to carry it.
  if (fin_queued_ && snd_nxt_ == DataEnd()) {
    SendSegment(snd_nxt_, kFin | kAck, 0);
    snd_nxt_ += 1;
    if (SeqGt(snd_nxt_, snd_max_)) snd_max_ = snd_nxt_;
    sent = true;
    if (!rto_deadline_) ArmRto(now);
  }
  if (fin_queued_ && SeqGt(snd_max_, DataEnd())) {
    if (state_ == State::kEstablished) state_ = State::kFinWait1;
    else if (state_ == State::kCloseWait) state_ = State::kLastAck;
  }
  if (!sent && ack_pending_) SendControl(kAck, snd_nxt_);
  // Zero window with data waiting: probe on the retransmission timer.
  if (!rto_deadline_ && snd_nxt_ == snd_una_ && SeqLt(snd_nxt_, DataEnd())) ArmRto(now);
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
      case State::kFinWait2:
        EnterClosed(false, true);
        return;
      default:
        break;
    }
  }
  if (!rto_deadline_ || now < *rto_deadline_) return;
  rto_deadline_.reset();
  bool half_open = state_ == State::kSynReceived;
  if (++backoffs_ > (half_open ? kMaxSynAckRetries : kMaxBackoffs)) {
    SendRst(snd_nxt_, rcv_nxt_, true);
    EnterClosed(true, true);
    return;
  }
  rto_ = std::min(rto_ * 2, kMaxRto);
  if (half_open) {
    ++retransmits_;
    SendControl(kSyn | kAck, iss_);
    ArmRto(now);
    return;
  }
  if (snd_wnd_ == 0) {
    // Persist: probe the closed window with one byte, at ever longer intervals; the
    // backoff count restarts with every answer (ProcessAck), so a reader may pause for
    // as long as it keeps answering.
    snd_nxt_ = snd_una_;
    force_probe_ = true;
    rtt_seq_.reset();
    Flush(now);
    if (!rto_deadline_) ArmRto(now);
    return;
  }
  uint32_t flight = snd_max_ - snd_una_;
  ssthresh_ = std::max<uint32_t>(flight / 2, 2u * mss_);
  cwnd_ = mss_;
  in_recovery_ = false;
  dupacks_ = 0;
  rtt_seq_.reset();
  snd_nxt_ = snd_una_;  // go back and resend from the first unacknowledged byte
  Flush(now);
  ArmRto(now);
}

}  // namespace vexatun
