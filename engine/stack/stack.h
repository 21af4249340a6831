#pragma once
// The user-space stack: takes IP packets from the device, runs a TcpConnection per TCP
// flow and a flow per UDP client endpoint, and hands both to the flows its factories
// make (the engine's carry them through the SOCKS5 proxy, relay/; the stack knows no
// proxy). Flows reach it through TcpFlowHost and UdpFlowHost; a FlowInterceptor (the
// engine's DNS service) may take traffic before the flow tables see it. Malformed,
// truncated or unsupported packets are dropped and counted.
//
// Threading model: the stack, the device and every flow belong to one io_context run
// by one thread (the engine's owner thread). Nothing here locks; other threads reach the
// stack only by posting to that io_context (the engine's Stop does) and by reading the
// atomic counters in EngineStats.
//
// Memory: byte buffers exist only while bytes are queued (ByteQueue), and flows read
// their sockets straight into those queues, so an idle connection costs about 1 KiB
// plus what its flow holds. After a burst of connections the stack's tables and the
// allocator's free pages go back to the system.
//
// Offloads: where the device cuts TCP super-packets and completes checksums (Linux TUN),
// connections send up to 64 KiB per packet and never sum payload bytes.
//
// Back-pressure: while the device is congested (its ring full, holding packets) the
// connections' flushes wait, and resume when it drains; what it drops is counted.
//
// Limits: every connection queue draws on one QueueBudget; at most max_tcp_flows
// connections exist at once (a SYN beyond gets a reset); the UDP table holds at most
// max_udp_flows flows, the least recently used one giving way to a new flow.
//
// Datagrams larger than the link: fragments from the client are reassembled within a
// memory bound and a time-out (network/reassembly.h) before anything else sees them.
// A datagram for the client larger than the MTU leaves in fragments: the stack is the
// sending host on the tunnel's link, where IPv4 and IPv6 (RFC 8200 4.5) alike let the
// source fragment, and the real sender behind the proxy could never hear an ICMP error
// about it. Its own packets carry don't-fragment, the fragments of course not.
// A datagram that nothing will carry (a refused flow, an address that stands for
// nothing) gets an ICMP port unreachable, rate-limited (network/icmp_rate_limit.h).
// Packets for the local network's own destinations (multicast, broadcast, link-local,
// unspecified) are dropped and counted before anything else looks at them.
//
// Timers: one heap entry per connection and per UDP flow at most (DeadlineHeap), run
// by one I/O timer.
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/base/deadline_heap.h"
#include "engine/base/queue_budget.h"
#include "engine/link/packet_device.h"
#include "engine/network/icmp_rate_limit.h"
#include "engine/network/reassembly.h"
#include "engine/stack/flow_interceptor.h"
#include "engine/stack/stats.h"
#include "engine/stack/tcp_flow.h"
#include "engine/stack/udp_flow.h"
#include "engine/tcp/connection.h"

namespace vexa::engine {

struct StackConfig {
  TcpConfig tcp;
  size_t max_udp_flows = 4096;
  // Called on the stack thread when the device stops delivering (it is gone); without
  // it the stack only logs.
  std::function<void(const vexa::Error&)> on_device_error;
  size_t max_tcp_flows = 16384;
  uint64_t queue_budget = 128u << 20;  // bytes for all connection queues together; 0: unlimited
  // Prefix length of the device's IPv4 network, for its broadcast address (the service
  // gives the adapter a /24).
  uint8_t ipv4_prefix = 24;
  // The time source of every deadline; empty: the steady clock (tests simulate time).
  std::function<TimePoint()> clock;
  // Make the flow of each new TCP connection (empty: every SYN gets a reset) and of
  // each new UDP client endpoint (empty: every datagram is dropped as refused).
  TcpFlowFactory open_tcp_flow;
  UdpFlowFactory open_udp_flow;
};

class Stack final : public TcpFlowHost, public UdpFlowHost {
 public:
  Stack(asio::io_context& io, PacketDevice& device, const StackConfig& config, EngineStats& stats);
  ~Stack() override;

  // Offers traffic to `interceptor` before the flow tables (see FlowInterceptor); set
  // before Start. The stack owns it and stops it first.
  void SetInterceptor(std::unique_ptr<FlowInterceptor> interceptor) { interceptor_ = std::move(interceptor); }

  void Start();
  // Closes every flow (resetting TCP connections) and stops the device; idempotent.
  void Stop();

  // Device input (also used directly by tests); OnBatchEnd is TcpFlowHost's too.
  void OnPacket(std::span<const uint8_t> packet, bool checksum_trusted = false);
  void OnBatchEnd() override;

  // TcpOutput
  void Transmit(std::span<const uint8_t> packet) override;
  void TransmitSegment(const TcpPacket& packet) override;
  std::span<uint8_t> Scratch() override { return {packet_scratch_.data(), packet_scratch_.size()}; }
  void RequestFlush(TcpConnection& conn) override;
  void DeadlineChanged(TcpConnection& conn) override;

  // TcpFlowHost and UdpFlowHost
  TimePoint Now() const override { return config_.clock ? config_.clock() : Clock::now(); }
  const TcpConfig& tcp_config() const override { return config_.tcp; }
  bool AtBatchEnd(TcpFlow& flow) override;
  void Retire(TcpFlow* flow) override;
  void WriteUdpToClient(const Endpoint& from, const Endpoint& to, std::span<const uint8_t> data) override;
  void UdpUnreachable(const Endpoint& client, const Endpoint& destination, std::span<const uint8_t> data) override;
  void UdpUsed(UdpFlow& flow) override;
  void UdpDeadlineChanged(UdpFlow& flow) override;
  void Retire(UdpFlow* flow) override;

  // Runs the deadlines that are due (the stack's timer does; so may tests).
  void RunTimers();

  size_t tcp_flows() const { return tcp_.size(); }
  size_t udp_flows() const { return udp_.size(); }
  size_t timer_entries() const { return tcp_timers_.size() + udp_timers_.size(); }
  const Reassembler& reassembler() const { return reassembler_; }
  const QueueBudget& budget() const { return budget_; }

 private:
  // A parsed packet (or a reassembled datagram) to its transport.
  void Dispatch(const IpPacket& ip);
  // stack_datagrams.cpp: fragments in, fragments and ICMP errors out.
  void OnFragment(std::span<const uint8_t> packet);
  void TransmitFragments(const IpAddress& src, const IpAddress& dst, uint8_t protocol,
                         std::span<const uint8_t> payload);
  void HandleTcp(const IpPacket& ip);
  void HandleUdp(const IpPacket& ip);
  void SendResetFor(const IpPacket& ip, const TcpSegment& seg);
  void ScheduleFlush();
  void FlushAll();
  void OnDeviceDrained();
  void ArmTimer();
  void Drop(DropReason r) { Count(stats_.dropped[size_t(r)]); }
  // This thread is the counters' only writer: a plain load and store, no locked add.
  static void Count(std::atomic<uint64_t>& counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  using TcpTable = std::unordered_map<FlowKey, std::unique_ptr<TcpFlow>, FlowKeyHash>;
  void Discard(TcpTable::iterator it);
  // The flow of `key`, looked up once per run of packets of the same connection.
  TcpFlow* FindTcp(const FlowKey& key);
  void RunBatchEnd();
  void MaybeReleaseMemory();
  void ReleaseMemory();
  static constexpr size_t kReleaseAfterFlows = 256;

  asio::io_context& io_;
  PacketDevice& device_;
  StackConfig config_;
  EngineStats& stats_;
  bool stopped_ = false;

  QueueBudget budget_;  // outlives every connection below
  TcpTable tcp_;
  // The flow the last TCP packet went to: bulk traffic comes in runs of one connection.
  FlowKey last_key_{};
  TcpFlow* last_flow_ = nullptr;
  std::unordered_map<FlowKey, std::unique_ptr<UdpFlow>, FlowKeyHash> udp_;  // keyed by client only
  std::list<UdpFlow*> udp_lru_;                                             // most recently used first
  std::vector<std::unique_ptr<TcpFlow>> retired_tcp_;
  std::vector<std::unique_ptr<UdpFlow>> retired_udp_;

  std::vector<TcpConnection*> flush_list_;
  std::vector<TcpFlow*> batch_end_;  // flows waiting for the batch end (AtBatchEnd)
  bool flush_posted_ = false;
  bool in_batch_ = false;
  TimePoint batch_now_{};  // the time, read once per batch of packets

  // An entry may be earlier than its item's deadline (deadlines that move later are
  // not reported); it then fires, finds nothing due and moves to the real deadline.
  DeadlineHeap<TcpConnection> tcp_timers_;
  DeadlineHeap<UdpFlow> udp_timers_;
  asio::steady_timer timer_;
  std::optional<TimePoint> timer_armed_;

  // Flows at the busiest moment since the memory was last given back.
  size_t peak_flows_ = 0;
  bool release_memory_ = false;

  Reassembler reassembler_;
  Reassembler::Datagram reassembled_;  // the last datagram put together
  IcmpRateLimit icmp_limit_;
  uint32_t fragment_id_;
  std::vector<uint8_t> datagram_scratch_;  // a whole datagram larger than the MTU

  uint32_t isn_state_;
  bool complete_checksum_on_copy_ = false;  // see the constructor
  std::vector<uint8_t> packet_scratch_;
  std::unique_ptr<FlowInterceptor> interceptor_;  // first to go: it sends through the members above
};

}  // namespace vexa::engine
