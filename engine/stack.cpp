/*
 * Turns IP packets from the device into TCP and UDP flows and writes replies back to the device.
 * Start wires the device callbacks to OnPacket and OnBatchEnd. Each TCP 4-tuple gets a
 * slab-allocated TcpRelay, and each client UDP endpoint gets a UdpAssociation. Flushes are
 * deferred: RequestFlush only lists a connection, and FlushAll runs at batch end or from one
 * posted task. Retired flows wait in the retired lists until that flush frees them. A single
 * steady_timer is kept armed at the earliest deadline in a priority queue, whose entries may be
 * stale.
 */
#include "engine/stack.h"

#include <asio/post.hpp>
#include <random>

#include "engine/log.h"
#include "engine/memory_release.h"
#include "engine/tcp_relay.h"
#include "engine/udp_association.h"

namespace vexatun {

// When the device has no checksum offload, max_super_packet is 0, so connections build one
// MTU-sized packet at a time.
Stack::Stack(asio::io_context& io, PacketDevice& device, const StackConfig& config, ProxyTarget proxy,
             EngineStats& stats)
    : io_(io), device_(device), config_(config), proxy_(std::move(proxy)), stats_(stats), timer_(io),
      isn_state_(std::random_device{}()) {
  relay_pool_ = std::make_unique<SlabPool>(sizeof(TcpRelay));
  DeviceOffload offload = device.offload();
  config_.tcp.partial_checksum = offload.partial_checksum;
  config_.tcp.max_super_packet = offload.partial_checksum ? offload.max_packet : 0;
  // The 128 bytes cover headers; for example, an MTU of 9000 gives 9128 bytes and an MTU of 1280
  // gives 1628.
  packet_scratch_.resize(std::max<uint32_t>(config.tcp.mtu, 1500) + 128);
  read_scratch_.resize(256 * 1024);
}

Stack::~Stack() { Stop(); }

void Stack::Start() {
  device_.Start(io_, DeviceCallbacks{
                         [this](std::span<const uint8_t> p, bool trusted) { OnPacket(p, trusted); },
                         [this] { OnBatchEnd(); },
                         [this](const vexa::Error& e) {
                           if (config_.on_device_error) config_.on_device_error(e);
                           else Log(LogLevel::kError, "device: %s", e.message.c_str());
                         },
                     });
}

void Stack::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // Closing retires into these maps; take the flows out first.
  auto tcp = std::move(tcp_);
  auto udp = std::move(udp_);
  // A moved-from unordered_map is valid but unspecified, so it is cleared. Retire calls made
  // during Close then find nothing, and the local maps free the flows when Stop returns.
  tcp_.clear();
  udp_.clear();
  for (auto& [key, relay] : tcp) relay->Close();
  for (auto& [key, assoc] : udp) assoc->Close();
  FlushAll();
  retired_tcp_.clear();
  retired_udp_.clear();
  timer_.cancel();
  device_.Stop();
}

void Stack::OnPacket(std::span<const uint8_t> packet, bool checksum_trusted) {
  if (stopped_) return;
  ++stats_.packets_in;
  IpPacket ip;
  if (DropReason r = ParseIp(packet, ip); r != DropReason::kNone) return Drop(r);
  ip.checksum_trusted = checksum_trusted;
  // Set only after a packet parses. Flushes requested while it is true wait for OnBatchEnd instead
  // of being posted.
  in_batch_ = true;
  if (ip.protocol == kProtoTcp) HandleTcp(ip);
  else if (ip.protocol == kProtoUdp) HandleUdp(ip);
  else Drop(DropReason::kUnsupported);
}

void Stack::OnBatchEnd() {
  in_batch_ = false;
  FlushAll();
}

void Stack::HandleTcp(const IpPacket& ip) {
  TcpSegment seg;
  if (DropReason r = ParseTcp(ip, seg); r != DropReason::kNone) return Drop(r);
  FlowKey key{{ip.src, seg.src_port}, {ip.dst, seg.dst_port}};
  auto now = Clock::now();
  auto it = tcp_.find(key);
  if (it != tcp_.end()) {
    TcpConnection& conn = it->second->conn();
    // Only a bare SYN (no ACK or RST) reaching a closed or TIME_WAIT connection starts over. Every
    // other segment goes to the existing connection.
    bool fresh_syn = (seg.flags & (kSyn | kAck | kRst)) == kSyn &&
                     (conn.closed() || conn.state() == TcpConnection::State::kTimeWait);
    if (!fresh_syn) {
      conn.OnSegment(seg, now);
      return;
    }
    // A new connection reuses the 4-tuple of one that is finishing.
    it->second->Close();
    // Close may already have retired the relay through Retire, which erases the entry, so it is
    // looked up again.
    it = tcp_.find(key);
    if (it != tcp_.end()) {
      retired_tcp_.push_back(std::move(it->second));
      tcp_.erase(it);
    }
  }
  // With no flow, anything other than a bare SYN (FIN included) gets a reset, unless the segment
  // is itself a reset.
  if ((seg.flags & (kSyn | kAck | kRst | kFin)) != kSyn) {
    if (!(seg.flags & kRst)) SendResetFor(ip, seg);
    return;
  }
  if (seg.dst_port == 0 || seg.src_port == 0) return Drop(DropReason::kBadHeader);
  // RFC 6528-style: unpredictable initial sequence numbers.
  isn_state_ = isn_state_ * 1664525u + 1013904223u;
  uint32_t isn = isn_state_ ^ uint32_t(now.time_since_epoch().count() >> 6);
  std::unique_ptr<TcpRelay> relay(new (*relay_pool_) TcpRelay(*this, key, seg, isn, next_id_++));
  TcpRelay* raw = relay.get();
  tcp_.emplace(key, std::move(relay));
  peak_flows_ = std::max(peak_flows_, tcp_.size() + udp_.size());
  // Begin runs after insertion because it may retire the relay, and Retire finds relays through
  // tcp_.
  raw->Begin();
}

void Stack::SendResetFor(const IpPacket& ip, const TcpSegment& seg) {
  TcpBuildSpec spec;
  spec.src = {ip.dst, seg.dst_port};
  spec.dst = {ip.src, seg.src_port};
  if (seg.flags & kAck) {
    spec.seq = seg.ack;
    spec.flags = kRst;
  } else {
    spec.seq = 0;
    // For example, a SYN with seq 1000 and no data gets RST|ACK with seq 0 and ack 1001. A segment
    // carrying ACK 5000 gets a bare RST with seq 5000.
    spec.ack = seg.seq + uint32_t(seg.data.size()) + ((seg.flags & kSyn) ? 1 : 0) + ((seg.flags & kFin) ? 1 : 0);
    spec.flags = kRst | kAck;
  }
  size_t n = BuildTcp(Scratch(), spec, {});
  if (n) Transmit(Scratch().subspan(0, n));
}

void Stack::HandleUdp(const IpPacket& ip) {
  UdpDatagram d;
  if (DropReason r = ParseUdp(ip, d); r != DropReason::kNone) return Drop(r);
  if (d.dst_port == 0) return Drop(DropReason::kBadHeader);
  Endpoint client{ip.src, d.src_port};
  // The server half is left empty, so one association per client endpoint serves every
  // destination.
  FlowKey key{client, {}};
  auto it = udp_.find(key);
  if (it == udp_.end()) {
    // At the limit, new clients are dropped and counted as unsupported; no existing association is
    // evicted.
    if (udp_.size() >= config_.max_udp_associations) return Drop(DropReason::kUnsupported);
    auto assoc = std::make_unique<UdpAssociation>(*this, client);
    UdpAssociation* raw = assoc.get();
    it = udp_.emplace(key, std::move(assoc)).first;
    peak_flows_ = std::max(peak_flows_, tcp_.size() + udp_.size());
    raw->Begin();
    // Begin may fail and retire the association, erasing it, so the earlier iterator cannot be
    // trusted.
    it = udp_.find(key);
    if (it == udp_.end()) return;  // failed at once
  }
  it->second->Send({ip.dst, d.dst_port}, d.data);
}

void Stack::WriteUdpToClient(const Endpoint& from, const Endpoint& to, std::span<const uint8_t> data) {
  size_t n = BuildUdp(Scratch(), from, to, data);
  if (n) Transmit(Scratch().subspan(0, n));
}

void Stack::Transmit(std::span<const uint8_t> packet) {
  ++stats_.packets_out;
  device_.Write(packet);
}

void Stack::TransmitSegment(const TcpPacket& packet) {
  ++stats_.packets_out;
  // The segment size and partial-checksum flag let the device cut a super-packet and complete its
  // checksums.
  device_.Send(OutPacket{packet.head, packet.body, packet.segment_size, packet.partial_checksum});
}

void Stack::RequestFlush(TcpConnection& conn) {
  conn.flush_requested = true;
  flush_list_.push_back(&conn);
  ScheduleFlush();
}

void Stack::ScheduleFlush() {
  // At most one posted flush is pending. Inside a batch nothing is posted, because OnBatchEnd
  // flushes.
  if (flush_posted_ || in_batch_) return;
  flush_posted_ = true;
  asio::post(io_, [this] {
    flush_posted_ = false;
    FlushAll();
  });
}

void Stack::FlushAll() {
  auto now = Clock::now();
  // Flushing may queue more flushes (window updates); loop until quiet.
  for (size_t i = 0; i < flush_list_.size(); ++i) {
    TcpConnection* c = flush_list_[i];
    if (c->flush_requested) c->Flush(now);
  }
  flush_list_.clear();
  // Relays retired during this round are freed only now, when nothing points at them.
  retired_tcp_.clear();
  retired_udp_.clear();
  if (release_memory_) {
    release_memory_ = false;
    ReleaseMemory();
  }
}

void Stack::ReleaseMemory() {
  // The tables keep their largest size unless rebuilt; the allocator keeps freed blocks.
  decltype(tcp_)().swap(tcp_);
  decltype(udp_)().swap(udp_);
  decltype(flush_list_)().swap(flush_list_);
  decltype(retired_tcp_)().swap(retired_tcp_);
  decltype(retired_udp_)().swap(retired_udp_);
  ByteQueue::ReleaseCachedChunks();
  ReleaseFreeMemory();
  Log(LogLevel::kDebug, "released memory after %llu flows", static_cast<unsigned long long>(peak_flows_));
  peak_flows_ = 0;
}

void Stack::MaybeReleaseMemory() {
  // After many flows, once the last one is gone.
  if (tcp_.empty() && udp_.empty() && peak_flows_ >= kReleaseAfterFlows) {
    release_memory_ = true;
    ScheduleFlush();
  }
}

void Stack::Retire(TcpRelay* relay) {
  auto it = tcp_.find(relay->conn().key());
  // The pointer comparison makes a call from an older relay do nothing when a newer relay now owns
  // the same key.
  if (it == tcp_.end() || it->second.get() != relay) return;
  if (relay->conn().flush_requested) relay->conn().flush_requested = false;
  // Remove it from the flush list before it can be freed.
  for (auto& c : flush_list_)
    if (c == &relay->conn()) c = nullptr;
  std::erase(flush_list_, nullptr);
  // Retransmits are added to the stats once, when the relay leaves the table.
  stats_.tcp_retransmits += relay->conn().retransmits();
  retired_tcp_.push_back(std::move(it->second));
  tcp_.erase(it);
  ScheduleFlush();
  MaybeReleaseMemory();
}

void Stack::Retire(UdpAssociation* assoc) {
  // A linear search is used, since the association's key is not known here.
  for (auto it = udp_.begin(); it != udp_.end(); ++it) {
    if (it->second.get() == assoc) {
      retired_udp_.push_back(std::move(it->second));
      udp_.erase(it);
      ScheduleFlush();
      MaybeReleaseMemory();
      return;
    }
  }
}

void Stack::DeadlineChanged(TcpConnection& conn) {
  auto d = conn.Deadline();
  if (!d) return;
  // Old entries stay in the queue; OnTimer discards them by id and by rereading Deadline.
  timers_.push({*d, conn.key(), conn.id});
  ArmTimer(*d);
}

void Stack::ArmTimer(TimePoint when) {
  // The timer is only ever moved earlier. A later deadline waits until OnTimer re-arms from the
  // top of the queue.
  if (timer_armed_ && *timer_armed_ <= when) return;
  timer_armed_ = when;
  timer_.expires_at(when);
  timer_.async_wait([this](const asio::error_code& ec) {
    if (ec || stopped_) return;
    timer_armed_.reset();
    OnTimer();
  });
}

void Stack::OnTimer() {
  auto now = Clock::now();
  while (!timers_.empty() && timers_.top().when <= now) {
    TimerEntry e = timers_.top();
    timers_.pop();
    auto it = tcp_.find(e.key);
    // A mismatched id means the key now belongs to a newer connection, so the entry is stale.
    if (it == tcp_.end() || it->second->conn().id != e.id) continue;
    TcpConnection& conn = it->second->conn();
    auto d = conn.Deadline();
    if (!d) continue;
    if (*d <= now) {
      conn.OnTimer(now);
      d = conn.Deadline();
    }
    // A deadline that moved later, or a new deadline set by OnTimer, is queued again unless the
    // connection closed.
    if (d && !conn.closed()) timers_.push({*d, e.key, e.id});
  }
  if (!timers_.empty()) ArmTimer(timers_.top().when);
  // Sends whatever the timer handlers queued.
  FlushAll();
}

}  // namespace vexatun
