/*
 * Simulates a TCP path on a virtual clock between a server-side TcpConnection and a client
 * modelled by SackReceiverModel. The constructor completes the handshake at once. Download feeds
 * pattern bytes into the connection through Fill. Step then moves time to the earliest pending
 * event: a packet arrival, the connection's deadline or the client's delayed-ACK deadline.
 * Transmit parses each outgoing packet, records it in sent_ and schedules it. The client's ACKs
 * travel back through the same Schedule, so the optional drop and extra_delay hooks apply in both
 * directions.
 */
#include "tests/unit/engine/tcp_path_sim.h"

namespace vexa::engine::test_support {
namespace {

constexpr uint32_t kClientSeq = 5000;
constexpr uint16_t kClientWindow = 65535;  // scaled by 2^7: 8 MiB, never the limit here

// Deterministic byte for stream offset i, so Fill and Expected produce identical content for
// comparison with received.
uint8_t PatternByte(size_t i) { return uint8_t(i * 31 + i / 253 + 1); }

}  // namespace

std::vector<TcpSegment> SackReceiverModel::OnData(const SimPacket& p, TimePoint now) {
  std::vector<TcpSegment> out;
  uint32_t seq = p.seg.seq;
  uint32_t len = uint32_t(p.data.size());
  if (len == 0) return out;
  uint32_t end = seq + len;
  // The whole segment lies below rcv_nxt, so it is a duplicate. For example, with rcv_nxt=1000,
  // seq=500 and len=500, end=1000; this reports D-SACK [500,1000) and ACKs immediately.
  if (SeqLe(end, rcv_nxt)) {
    if (sack) dsack_ = SackBlock{seq, end};
    out.push_back(MakeAck());
    return out;
  }
  std::span<const uint8_t> data(p.data);
  // Partial overlap: with rcv_nxt=1000, seq=800 and len=500, this reports D-SACK [800,1000) and
  // keeps only the 300 bytes starting at 1000.
  if (SeqLt(seq, rcv_nxt)) {
    if (sack) dsack_ = SackBlock{seq, rcv_nxt};
    data = data.subspan(rcv_nxt - seq);
    seq = rcv_nxt;
  }
  if (seq == rcv_nxt) {
    bool had_hole = !ooo_.empty();
    received.insert(received.end(), data.begin(), data.end());
    rcv_nxt += uint32_t(data.size());
    // Drains buffered segments that start at or before the new rcv_nxt. Segments already fully
    // covered are discarded, and partly covered ones contribute only their tail past rcv_nxt.
    while (!ooo_.empty()) {
      auto it = ooo_.begin();
      if (SeqGt(it->first, rcv_nxt)) break;
      uint32_t e = it->first + uint32_t(it->second.size());
      if (SeqGt(e, rcv_nxt)) {
        received.insert(received.end(), it->second.begin() + (rcv_nxt - it->first), it->second.end());
        rcv_nxt = e;
      }
      ooo_.erase(it);
    }
    // SACK blocks now below the cumulative ACK carry no information.
    std::erase_if(recent_, [&](const SackBlock& b) { return SeqLe(b.right, rcv_nxt); });
    // Counts full-MSS segments, at least one per delivery. With mss=1460, 2920 bytes count as 2
    // and force an immediate ACK; a single small segment only arms the delayed-ACK timer.
    unacked_segments_ += std::max<uint32_t>(1, uint32_t(data.size()) / mss);
    if (had_hole || unacked_segments_ >= 2 || dsack_) {
      out.push_back(MakeAck());
    } else if (!delack_at_) {
      delack_at_ = now + delayed_ack;
    }
    return out;
  }
  auto it = ooo_.find(seq);
  // A buffered segment with the same start that is at least as long makes this one a duplicate.
  // Otherwise the data is stored and every overlapping or touching block is merged into a single
  // block placed first, so the newest range leads the SACK list.
  if (it != ooo_.end() && it->second.size() >= data.size()) {
    if (sack) dsack_ = SackBlock{seq, end};
  } else {
    ooo_[seq].assign(data.begin(), data.end());
    SackBlock merged{seq, end};
    std::vector<SackBlock> rest;
    for (const SackBlock& b : recent_) {
      if (SeqLe(b.left, merged.right) && SeqGe(b.right, merged.left)) {
        merged.left = SeqMin(merged.left, b.left);
        merged.right = SeqMax(merged.right, b.right);
      } else {
        rest.push_back(b);
      }
    }
    recent_.assign(1, merged);
    recent_.insert(recent_.end(), rest.begin(), rest.end());
  }
  out.push_back(MakeAck());
  return out;
}

std::vector<TcpSegment> SackReceiverModel::OnTimer(TimePoint now) {
  // Fires only once the delayed-ACK deadline has passed; MakeAck clears it.
  if (!delack_at_ || *delack_at_ > now) return {};
  return {MakeAck()};
}

TcpSegment SackReceiverModel::MakeAck() {
  TcpSegment a;
  a.src_port = 40000;
  a.dst_port = 80;
  a.seq = kClientSeq;
  a.ack = rcv_nxt;
  a.flags = kAck;
  a.window = kClientWindow;
  if (sack) {
    size_t n = 0;
    // The D-SACK block goes first, and the recent blocks fill the rest up to kMaxSackBlocks.
    if (dsack_) a.sack[n++] = *dsack_;
    for (const SackBlock& b : recent_) {
      if (n == kMaxSackBlocks) break;
      a.sack[n++] = b;
    }
    a.sack_count = uint8_t(n);
  }
  // Any ACK sent satisfies pending delayed-ACK and D-SACK state.
  dsack_.reset();
  unacked_segments_ = 0;
  delack_at_.reset();
  return a;
}

TcpPathSim::TcpPathSim(Options options) : options_(options) {
  FlowKey key{{*IpAddress::Parse("172.31.0.1"), 40000}, {*IpAddress::Parse("10.77.0.1"), 80}};
  TcpSegment syn;
  syn.src_port = 40000;
  syn.dst_port = 80;
  // The SYN consumes one sequence number, so client data would start at kClientSeq.
  syn.seq = kClientSeq - 1;
  syn.flags = kSyn;
  syn.window = 65535;
  // MTU minus 40 bytes for minimal IPv4 and TCP headers.
  syn.mss = uint16_t(options.mtu - 40);
  syn.window_scale = 7;
  syn.sack_permitted = options.sack;
  options_.config.mtu = options.mtu;
  conn_ = std::make_unique<TcpConnection>(key, syn, options_.config, server_isn_, *this);
  conn_->SetListener(this);
  client_.sack = options.sack;
  client_.mss = conn_->send_mss();
  client_.rcv_nxt = server_isn_ + 1;
  conn_->Accept(now_);
  // Data packets in sent_ are numbered from 0, excluding the SYN-ACK.
  in_flight_.clear();  // the SYN-ACK: the handshake completes at once below
  sent_.clear();
  sent_index_[0] = 0;
  TcpSegment ack = client_.MakeAck();
  conn_->OnSegment(ack, now_);
  EXPECT_EQ(conn_->state(), TcpConnection::State::kEstablished);
}

std::vector<uint8_t> TcpPathSim::Expected(size_t bytes) const {
  std::vector<uint8_t> v(bytes);
  for (size_t i = 0; i < bytes; ++i) v[i] = PatternByte(i);
  return v;
}

void TcpPathSim::Fill() {
  // Offers data in chunks until the connection accepts less than offered. source_queued_ keeps the
  // pattern offset continuous across calls.
  while (source_queued_ < source_total_) {
    uint8_t chunk[4096];
    size_t n = std::min(sizeof chunk, source_total_ - source_queued_);
    for (size_t i = 0; i < n; ++i) chunk[i] = PatternByte(source_queued_ + i);
    size_t took = conn_->Send({chunk, n});
    source_queued_ += took;
    if (took < n) break;
  }
}

void TcpPathSim::Transmit(std::span<const uint8_t> packet) {
  IpPacket ip;
  ASSERT_EQ(ParseIp(packet, ip), DropReason::kNone);
  SimPacket p;
  ASSERT_EQ(ParseTcp(ip, p.seg), DropReason::kNone);
  p.data.assign(p.seg.data.begin(), p.seg.data.end());
  p.seg.data = {};
  p.to_client = true;
  // Recorded in sent_ before Schedule, so dropped packets still appear there.
  p.index = sent_index_[0]++;
  sent_.push_back(p);
  Schedule(std::move(p));
}

void TcpPathSim::Schedule(SimPacket p) {
  if (drop && drop(p)) return;
  auto delay = options_.one_way + (extra_delay ? extra_delay(p) : std::chrono::microseconds{0});
  in_flight_.emplace(now_ + delay, std::move(p));
}

void TcpPathSim::Step(TimePoint limit) {
  std::optional<TimePoint> next;
  auto consider = [&](std::optional<TimePoint> t) {
    if (t && (!next || *t < *next)) next = t;
  };
  if (!in_flight_.empty()) consider(in_flight_.begin()->first);
  consider(conn_->Deadline());
  consider(client_.deadline());
  // Nothing is due before limit, so the clock jumps straight to it.
  if (!next || *next > limit) {
    now_ = limit;
    return;
  }
  now_ = std::max(now_, *next);
  std::vector<TcpSegment> acks;
  while (!in_flight_.empty() && in_flight_.begin()->first <= now_) {
    SimPacket p = std::move(in_flight_.begin()->second);
    in_flight_.erase(in_flight_.begin());
    if (p.to_client) {
      for (auto& a : client_.OnData(p, now_)) acks.push_back(a);
    } else {
      // Restores the payload view over p.data, which outlives the call.
      p.seg.data = p.data;
      conn_->OnSegment(p.seg, now_);
    }
  }
  if (auto d = conn_->Deadline(); d && *d <= now_) conn_->OnTimer(now_);
  for (auto& a : client_.OnTimer(now_)) acks.push_back(a);
  // ACKs are scheduled after timers run, so an ACK from the client's delayed-ACK timer joins this
  // batch.
  for (auto& a : acks) {
    SimPacket p;
    p.seg = a;
    p.to_client = false;
    p.index = sent_index_[1]++;
    Schedule(std::move(p));
  }
  // Incoming ACKs may have freed send buffer space.
  Fill();
  if (conn_->flush_requested) conn_->Flush(now_);
}

void TcpPathSim::RunUntil(TimePoint until) {
  while (now_ < until) Step(until);
}

bool TcpPathSim::Download(size_t bytes, std::chrono::milliseconds limit) {
  // The target is cumulative, so repeated downloads append to earlier ones.
  size_t want = client_.received.size() + bytes;
  source_total_ += bytes;
  Fill();
  if (conn_->flush_requested) conn_->Flush(now_);
  TimePoint end = now_ + limit;
  while (client_.received.size() < want && now_ < end) Step(end);
  return client_.received.size() >= want;
}

}  // namespace vexa::engine::test_support
