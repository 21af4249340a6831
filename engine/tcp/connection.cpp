#include "engine/tcp/connection.h"

#include <algorithm>

namespace vexa::engine {
namespace {

constexpr uint32_t kInitialReceiveWindow = 64 * 1024;
constexpr size_t kWorthwhileSendSpace = 64 * 1024;

// The smaller of ours (from the MTU) and the client's (RFC 9293 3.7.1: 536, or 1220 for
// IPv6, when it named none).
uint16_t NegotiatedMss(const TcpConfig& config, const TcpSegment& syn, bool v6) {
  uint16_t theirs = syn.mss ? syn.mss : uint16_t(v6 ? 1220 : 536);
  return std::min(TcpMssForMtu(config.mtu, v6), theirs);
}

}  // namespace

uint16_t TcpMssForMtu(uint32_t mtu, bool v6) {
  uint32_t overhead = (v6 ? 40u : 20u) + 20u;
  return uint16_t(std::clamp<uint32_t>(mtu > overhead ? mtu - overhead : 536, 536, 65495));
}

void TcpOutput::TransmitSegment(const TcpPacket& packet) {
  std::vector<uint8_t> bytes(packet.head.begin(), packet.head.end());
  for (const auto& piece : packet.body) bytes.insert(bytes.end(), piece.begin(), piece.end());
  Transmit(bytes);
}

TcpConnection::TcpConnection(const FlowKey& key, const TcpSegment& syn, const TcpConfig& config, uint32_t isn,
                             TcpOutput& out)
    : key_(key),
      config_(config),
      out_(out),
      header_(key.server, key.client),
      iss_(isn),
      snd_una_(isn),
      snd_nxt_(isn),
      tx_seq_(isn + 1),
      sack_ok_(syn.sack_permitted),
      mss_(NegotiatedMss(config, syn, key.client.addr.v6)),
      cc_(mss_),
      irs_(syn.seq),
      rcv_nxt_(syn.seq + 1),
      rcv_adv_edge_(syn.seq + 1),
      rcv_acked_(syn.seq + 1) {
  bool v6 = key.client.addr.v6;
  if (syn.window_scale >= 0) {
    snd_wscale_ = uint8_t(syn.window_scale);
    while (rcv_wscale_ < 14 && (uint64_t(config.receive_buffer) >> rcv_wscale_) > 0xffff) ++rcv_wscale_;
  }
  uint32_t limit = rcv_wscale_ ? config.receive_buffer : std::min<uint32_t>(config.receive_buffer, 0xffff);
  rcv_cap_ = config.moderate_receive_buffer ? std::min(limit, kInitialReceiveWindow) : limit;
  config_.receive_buffer = limit;
  round_start_ = rcv_nxt_;
  snd_wnd_ = syn.window;  // a SYN's window is never scaled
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
  uint64_t held = rx_.size() + tx_.size() + reassembly_.bytes();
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
  SendControl(kSyn | kAck, iss_);
  SetXmitTimer(XmitTimer::kRto, now + CurrentRto());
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

void TcpConnection::EnterClosed(bool reset, bool notify) {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  xmit_deadline_.reset();
  xmit_timer_ = XmitTimer::kNone;
  wait_deadline_.reset();
  tx_.Clear();
  scoreboard_.Clear();
  reassembly_.Clear();
  if (reset) {
    rx_.Clear();
    staged_len_ = 0;
  }
  Recharge();
  if (notify && listener_) listener_->OnTcpClosed(reset);
}

void TcpConnection::Abort() {
  if (state_ == State::kClosed) return;
  if (state_ != State::kPending)
    SendRst(snd_nxt_, rcv_nxt_, true);
  else
    SendRst(0, rcv_nxt_, true);
  EnterClosed(true, false);
}

void TcpConnection::RequestFlush() {
  if (!flush_requested) out_.RequestFlush(*this);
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

}  // namespace vexa::engine
