#include "engine/stack/stack.h"

#include <algorithm>
#include <asio/post.hpp>
#include <random>

#include "engine/base/log.h"
#include "engine/network/destination_filter.h"
#include "engine/platform/memory_release.h"

namespace vexa::engine {

Stack::Stack(asio::io_context& io, PacketDevice& device, const StackConfig& config, EngineStats& stats)
    : io_(io),
      device_(device),
      config_(config),
      stats_(stats),
      timer_(io),
      fragment_id_(std::random_device{}()),
      isn_state_(std::random_device{}()) {
  budget_.limit = config.queue_budget;
  config_.tcp.budget = &budget_;
  DeviceOffload offload = device.offload();
  // A device without checksum offload that takes packets built in place gets data
  // packets whose checksum is completed while they are copied into it (one pass over
  // the payload instead of a sum and then a copy).
  complete_checksum_on_copy_ = !offload.partial_checksum && device.sends_in_place();
  config_.tcp.partial_checksum = offload.partial_checksum || complete_checksum_on_copy_;
  config_.tcp.max_super_packet = offload.partial_checksum ? offload.max_packet : 0;
  packet_scratch_.resize(std::max<uint32_t>(config.tcp.mtu, 1500) + 128);
}

Stack::~Stack() { Stop(); }

void Stack::Start() {
  device_.Start(io_, DeviceCallbacks{
                         [this](std::span<const uint8_t> p, bool trusted) { OnPacket(p, trusted); },
                         [this] { OnBatchEnd(); },
                         [this](const vexa::Error& e) {
                           if (config_.on_device_error)
                             config_.on_device_error(e);
                           else
                             Log(LogLevel::kError, "device: %s", e.message.c_str());
                         },
                         [this] { OnDeviceDrained(); },
                     });
}

void Stack::Stop() {
  if (stopped_) return;
  stopped_ = true;
  for (TcpFlow* flow : batch_end_)
    if (flow) flow->batch_end_queued = false;
  batch_end_.clear();
  last_flow_ = nullptr;
  // Closing retires into these maps; take the flows out first.
  auto tcp = std::move(tcp_);
  auto udp = std::move(udp_);
  tcp_.clear();
  udp_.clear();
  for (auto& [key, relay] : tcp) relay->Close();
  for (auto& [key, flow] : udp) flow->Close();
  if (interceptor_) interceptor_->Stop();
  udp_lru_.clear();
  tcp_timers_ = {};
  udp_timers_ = {};
  FlushAll();
  retired_tcp_.clear();
  retired_udp_.clear();
  timer_.cancel();
  device_.Stop();
}

void Stack::OnPacket(std::span<const uint8_t> packet, bool checksum_trusted) {
  if (stopped_) return;
  Count(stats_.packets_in);
  IpPacket ip;
  DropReason r = ParseIp(packet, ip);
  if (r == DropReason::kFragment) return OnFragment(packet);
  if (r != DropReason::kNone) return Drop(r);
  ip.checksum_trusted = checksum_trusted;
  Dispatch(ip);
}

void Stack::Dispatch(const IpPacket& ip) {
  if (DropReason r = ClassifyDestination(ip.src, ip.dst, config_.ipv4_prefix); r != DropReason::kNone) return Drop(r);
  if (!in_batch_) batch_now_ = Now();
  in_batch_ = true;
  if (ip.protocol == kProtoTcp)
    HandleTcp(ip);
  else if (ip.protocol == kProtoUdp)
    HandleUdp(ip);
  else
    Drop(DropReason::kUnsupported);
}

void Stack::OnBatchEnd() {
  in_batch_ = false;
  RunBatchEnd();
  FlushAll();
}

bool Stack::AtBatchEnd(TcpFlow& flow) {
  if (!in_batch_) return false;
  if (!flow.batch_end_queued) {
    flow.batch_end_queued = true;
    batch_end_.push_back(&flow);
  }
  return true;
}

void Stack::RunBatchEnd() {
  // A flow may retire meanwhile: Discard takes it off this list.
  for (size_t i = 0; i < batch_end_.size(); ++i) {
    TcpFlow* flow = batch_end_[i];
    if (!flow) continue;
    flow->batch_end_queued = false;
    flow->OnBatchEnd();
  }
  batch_end_.clear();
}

TcpFlow* Stack::FindTcp(const FlowKey& key) {
  if (last_flow_ && last_key_ == key) return last_flow_;
  auto it = tcp_.find(key);
  if (it == tcp_.end()) return nullptr;
  last_key_ = key;
  last_flow_ = it->second.get();
  return last_flow_;
}

void Stack::HandleTcp(const IpPacket& ip) {
  TcpSegment seg;
  // An unvouched checksum is finished by the connection, which reads the payload once
  // to sum and copy it; everywhere else it is checked before the segment is looked at.
  uint32_t payload_sum_left = 0;
  bool unchecked = !ip.checksum_trusted;
  if (DropReason r = ParseTcp(ip, seg, unchecked ? &payload_sum_left : nullptr); r != DropReason::kNone) return Drop(r);
  FlowKey key{{ip.src, seg.src_port}, {ip.dst, seg.dst_port}};
  auto now = batch_now_;
  TcpFlow* existing = FindTcp(key);
  if (existing) {
    TcpConnection& conn = existing->conn();
    bool fresh_syn = (seg.flags & (kSyn | kAck | kRst)) == kSyn &&
                     (conn.closed() || conn.state() == TcpConnection::State::kTimeWait);
    if (!fresh_syn) {
      if (!unchecked)
        conn.OnSegment(seg, now);
      else if (!conn.OnUncheckedSegment(seg, payload_sum_left, now))
        Drop(DropReason::kBadChecksum);
      return;
    }
  }
  if (unchecked && !PayloadChecksumOk(payload_sum_left, seg.data)) return Drop(DropReason::kBadChecksum);
  if (existing) {
    // A new connection reuses the 4-tuple of one that is finishing.
    existing->Close();
    if (auto it = tcp_.find(key); it != tcp_.end()) Discard(it);
  }
  if (interceptor_ && interceptor_->OnTcpSegment(key, seg)) return;
  if ((seg.flags & (kSyn | kAck | kRst | kFin)) != kSyn) {
    if (!(seg.flags & kRst)) SendResetFor(ip, seg);
    return;
  }
  if (seg.dst_port == 0 || seg.src_port == 0) return Drop(DropReason::kBadHeader);
  if (interceptor_) {
    auto verdict = interceptor_->OnTcpSyn(key, seg);
    if (verdict == FlowInterceptor::TcpVerdict::kTaken) return;
    if (verdict == FlowInterceptor::TcpVerdict::kReset) return SendResetFor(ip, seg);
  }
  if (!config_.open_tcp_flow) return SendResetFor(ip, seg);
  if (tcp_.size() >= config_.max_tcp_flows) {
    // Over the limit a flood of SYNs costs a reset each, and no memory.
    ++stats_.tcp_over_limit;
    SendResetFor(ip, seg);
    return;
  }
  // RFC 6528-style: unpredictable initial sequence numbers.
  isn_state_ = isn_state_ * 1664525u + 1013904223u;
  uint32_t isn = isn_state_ ^ uint32_t(now.time_since_epoch().count() >> 6);
  std::unique_ptr<TcpFlow> flow = config_.open_tcp_flow(*this, key, seg, isn);
  TcpFlow* raw = flow.get();
  tcp_.emplace(key, std::move(flow));
  peak_flows_ = std::max(peak_flows_, tcp_.size() + udp_.size());
  raw->Begin();
}

void Stack::SendResetFor(const IpPacket& ip, const TcpSegment& seg) {
  TcpBuildSpec spec;
  spec.src = {ip.dst, seg.dst_port};
  spec.dst = {ip.src, seg.src_port};
  if (seg.flags & kAck) {
    spec.fields.seq = seg.ack;
    spec.fields.flags = kRst;
  } else {
    spec.fields.seq = 0;
    spec.fields.ack = seg.seq + uint32_t(seg.data.size()) + ((seg.flags & kSyn) ? 1 : 0) + ((seg.flags & kFin) ? 1 : 0);
    spec.fields.flags = kRst | kAck;
  }
  size_t n = BuildTcp(Scratch(), spec, {});
  if (n) Transmit(Scratch().subspan(0, n));
}

void Stack::HandleUdp(const IpPacket& ip) {
  UdpDatagram d;
  if (DropReason r = ParseUdp(ip, d); r != DropReason::kNone) return Drop(r);
  if (d.dst_port == 0) return Drop(DropReason::kBadHeader);
  Endpoint client{ip.src, d.src_port};
  Endpoint server{ip.dst, d.dst_port};
  FlowKey key{client, {}};
  if (interceptor_) {
    switch (interceptor_->OnUdp(client, server, d.data)) {
      case FlowInterceptor::UdpVerdict::kTaken:
        return;
      case FlowInterceptor::UdpVerdict::kRefuse:
        return UdpUnreachable(client, server, d.data);
      case FlowInterceptor::UdpVerdict::kPassOwnFlow:
        key.server = server;
        break;
      case FlowInterceptor::UdpVerdict::kPass:
        break;
    }
  }
  auto it = udp_.find(key);
  if (it == udp_.end()) {
    std::unique_ptr<UdpFlow> flow = config_.open_udp_flow ? config_.open_udp_flow(*this, client, key.server) : nullptr;
    if (!flow) {
      Drop(DropReason::kUdpRefused);
      return UdpUnreachable(client, server, d.data);
    }
    // A full table makes room: the flow unused for longest goes, never the new one.
    while (udp_.size() >= config_.max_udp_flows && !udp_lru_.empty()) {
      ++stats_.udp_evicted;
      udp_lru_.back()->Close();
    }
    UdpFlow* raw = flow.get();
    it = udp_.emplace(key, std::move(flow)).first;
    udp_lru_.push_front(raw);
    raw->lru_position = udp_lru_.begin();
    peak_flows_ = std::max(peak_flows_, tcp_.size() + udp_.size());
    raw->Begin();
    it = udp_.find(key);
    if (it == udp_.end()) return;  // failed at once
  }
  it->second->Send(server, d.data);
}

void Stack::UdpUsed(UdpFlow& flow) {
  if (flow.lru_position != udp_lru_.begin()) udp_lru_.splice(udp_lru_.begin(), udp_lru_, flow.lru_position);
}

void Stack::UdpDeadlineChanged(UdpFlow& flow) {
  udp_timers_.Update(flow);
  ArmTimer();
}

void Stack::Transmit(std::span<const uint8_t> packet) {
  Count(stats_.packets_out);
  device_.Write(packet);
}

void Stack::TransmitSegment(const TcpPacket& packet) {
  Count(stats_.packets_out);
  if (packet.partial_checksum && complete_checksum_on_copy_) {
    size_t size = packet.head.size();
    for (const auto& piece : packet.body) size += piece.size();
    std::span<uint8_t> room = device_.AllocateInPlace(size);
    if (room.size() < size) return;  // full: dropped, as Send drops it
    CopyTcpCompletingChecksum(room, packet.head, packet.body);
    device_.SendInPlace(room.subspan(0, size));
    return;
  }
  device_.Send(OutPacket{packet.head, packet.body, packet.segment_size, packet.partial_checksum});
}

void Stack::RequestFlush(TcpConnection& conn) {
  conn.flush_requested = true;
  flush_list_.push_back(&conn);
  ScheduleFlush();
}

void Stack::ScheduleFlush() {
  if (flush_posted_ || in_batch_) return;
  flush_posted_ = true;
  asio::post(io_, [this] {
    flush_posted_ = false;
    FlushAll();
  });
}

void Stack::FlushAll() {
  auto now = Now();
  // Flushing may queue more flushes (window updates); loop until quiet. A congested
  // device (its ring full) holds what it cannot send yet: the connections that wait
  // stay on the list until it drains (OnDeviceDrained), as back-pressure.
  for (size_t i = 0; i < flush_list_.size() && !device_.congested(); ++i) {
    TcpConnection* c = flush_list_[i];
    if (c->flush_requested) c->Flush(now);
  }
  if (device_.congested())
    std::erase_if(flush_list_, [](TcpConnection* c) { return !c->flush_requested; });
  else
    flush_list_.clear();
  stats_.queued_bytes = budget_.used;
  stats_.device_send_drops = device_.send_drops();
  // Flows retired during this round are freed only now, when nothing points at them.
  retired_tcp_.clear();
  retired_udp_.clear();
  if (release_memory_) {
    release_memory_ = false;
    ReleaseMemory();
  }
}

void Stack::OnDeviceDrained() {
  if (!stopped_) FlushAll();
}

void Stack::ReleaseMemory() {
  // The tables keep their largest size unless rebuilt; the allocator keeps freed blocks.
  decltype(tcp_)().swap(tcp_);
  decltype(udp_)().swap(udp_);
  decltype(flush_list_)().swap(flush_list_);
  decltype(batch_end_)().swap(batch_end_);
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

void Stack::Retire(TcpFlow* flow) {
  auto it = tcp_.find(flow->conn().key());
  if (it == tcp_.end() || it->second.get() != flow) return;
  Discard(it);
  ScheduleFlush();
  MaybeReleaseMemory();
}

void Stack::Discard(TcpTable::iterator it) {
  TcpFlow* flow = it->second.get();
  TcpConnection& conn = flow->conn();
  conn.flush_requested = false;
  // Nothing may point at it once it is freed: take it off the flush and batch-end lists,
  // the timers and the lookup cache.
  for (auto& c : flush_list_)
    if (c == &conn) c = nullptr;
  std::erase(flush_list_, nullptr);
  if (flow->batch_end_queued) {
    flow->batch_end_queued = false;
    std::replace(batch_end_.begin(), batch_end_.end(), flow, static_cast<TcpFlow*>(nullptr));
  }
  if (last_flow_ == flow) last_flow_ = nullptr;
  tcp_timers_.Cancel(conn);
  const TcpRecoveryCounters& recovery = conn.recovery_counters();
  stats_.tcp_retransmits += recovery.retransmits;
  stats_.tcp_timeouts += recovery.timeouts;
  stats_.tcp_loss_probes += recovery.loss_probes;
  stats_.tcp_recoveries += recovery.recoveries;
  stats_.tcp_undone += recovery.undone;
  retired_tcp_.push_back(std::move(it->second));
  tcp_.erase(it);
}

void Stack::Retire(UdpFlow* flow) {
  auto it = udp_.find(flow->key());
  if (it == udp_.end() || it->second.get() != flow) return;
  udp_timers_.Cancel(*flow);
  udp_lru_.erase(flow->lru_position);
  retired_udp_.push_back(std::move(it->second));
  udp_.erase(it);
  ScheduleFlush();
  MaybeReleaseMemory();
}

void Stack::DeadlineChanged(TcpConnection& conn) {
  tcp_timers_.Update(conn);
  ArmTimer();
}

void Stack::ArmTimer() {
  std::optional<TimePoint> when = tcp_timers_.Earliest();
  if (auto u = udp_timers_.Earliest(); u && (!when || *u < *when)) when = u;
  if (!when || (timer_armed_ && *timer_armed_ <= *when)) return;
  timer_armed_ = when;
  // Relative, so that a simulated clock never makes it fire at once.
  timer_.expires_after(*when - Now());
  timer_.async_wait([this](const asio::error_code& ec) {
    if (ec || stopped_) return;
    timer_armed_.reset();
    RunTimers();
  });
}

void Stack::RunTimers() {
  auto now = Now();
  tcp_timers_.RunDue(now);
  udp_timers_.RunDue(now);
  ArmTimer();
  FlushAll();
}

}  // namespace vexa::engine
