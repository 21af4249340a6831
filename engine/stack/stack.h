#pragma once
// The user-space stack: takes IP packets from the device, runs a TcpConnection per TCP
// flow and a UDP association per client endpoint, and relays both through the SOCKS5
// proxy. Malformed, truncated or unsupported packets are dropped and counted.
//
// Threading model: the stack, the device and every proxy socket belong to one
// io_context run by one thread (the engine's owner thread). Nothing here locks; other
// threads reach the stack only by posting to that io_context (the engine's Stop does)
// and by reading the atomic counters in EngineStats.
//
// Memory: a connection holds its relay (TcpConnection and socket, in a slab of relays)
// and the I/O library's record of its socket; byte buffers exist only while bytes are
// queued (ByteQueue), and sockets read straight into those queues, so an idle
// connection costs about 1 KiB plus the kernel's socket. After a burst of connections
// the emptied slabs and the allocator's free pages go back to the system.
//
// Offloads: where the device cuts TCP super-packets and completes checksums (Linux TUN),
// connections send up to 64 KiB per packet and never sum payload bytes.
//
// Limits: every connection queue draws on one QueueBudget; at most max_tcp_flows
// connections exist at once (a SYN beyond gets a reset); the UDP table holds at most
// max_udp_associations flows, the least recently used one giving way to a new flow.
// Packets for the local network's own destinations (multicast, broadcast, link-local,
// unspecified) are dropped and counted before anything else looks at them.
//
// Timers: one heap entry per connection and per UDP flow at most (DeadlineHeap), run
// by one I/O timer.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/base/deadline_heap.h"
#include "engine/dns/service.h"
#include "engine/link/packet_device.h"
#include "engine/base/queue_budget.h"
#include "engine/base/slab_pool.h"
#include "engine/socks5/protocol.h"
#include "engine/stack/stats.h"
#include "engine/tcp/connection.h"
#include "engine/stack/tcp_flow.h"
#include "engine/udp/flow_policy.h"

namespace vexatun {

class UdpAssociation;

struct StackConfig {
  TcpConfig tcp;
  std::chrono::milliseconds udp_idle_timeout{60000};
  size_t max_udp_associations = 4096;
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
  // Makes the flow of each new TCP connection; empty: a TcpRelay through the proxy.
  TcpFlowFactory open_tcp_flow;
  // DNS handling (dns_service.h); empty: port 53 is relayed like any other traffic.
  std::optional<DnsServiceConfig> dns;
};

// The proxy as the stack reaches it.
struct ProxyTarget {
  asio::ip::tcp::endpoint endpoint;
  std::string username;  // empty: no authentication
  std::string password;
};

class Stack final : public TcpOutput {
 public:
  Stack(asio::io_context& io, PacketDevice& device, const StackConfig& config, ProxyTarget proxy,
        EngineStats& stats);
  ~Stack() override;

  void Start();
  // Closes every flow (resetting TCP connections) and stops the device; idempotent.
  void Stop();

  // Device input (also used directly by tests).
  void OnPacket(std::span<const uint8_t> packet, bool checksum_trusted = false);
  void OnBatchEnd();

  // TcpOutput
  void Transmit(std::span<const uint8_t> packet) override;
  void TransmitSegment(const TcpPacket& packet) override;
  std::span<uint8_t> Scratch() override { return {packet_scratch_.data(), packet_scratch_.size()}; }
  void RequestFlush(TcpConnection& conn) override;
  void DeadlineChanged(TcpConnection& conn) override;

  // For relays.
  asio::io_context& io() { return io_; }
  const ProxyTarget& proxy() const { return proxy_; }
  const StackConfig& config() const { return config_; }
  TimePoint Now() const { return config_.clock ? config_.clock() : Clock::now(); }
  EngineStats& stats() { return stats_; }
  std::span<uint8_t> ReadScratch() { return {read_scratch_.data(), read_scratch_.size()}; }
  void Retire(TcpFlow* flow);
  // Calls flow.OnBatchEnd() at the end of the current batch of device packets; returns
  // false, doing nothing, outside a batch (the caller then acts at once).
  bool AtBatchEnd(TcpFlow& flow);
  void Retire(UdpAssociation* assoc);
  void WriteUdpToClient(const Endpoint& from, const Endpoint& to, std::span<const uint8_t> data);
  // For UDP associations: traffic (LRU order), a deadline that moved earlier, the
  // proxy's answer to an ASSOCIATE.
  void UdpUsed(UdpAssociation& assoc);
  void UdpDeadlineChanged(UdpAssociation& assoc);
  void UdpAssociated();
  void UdpRefused(const std::string& why);

  // Runs the deadlines that are due (the stack's timer does; so may tests).
  void RunTimers();

  size_t tcp_flows() const { return tcp_.size(); }
  size_t udp_flows() const { return udp_.size(); }
  size_t timer_entries() const { return tcp_timers_.size() + udp_timers_.size(); }
  const QueueBudget& budget() const { return budget_; }
  // The host name a connection to `server` stands for (an address of the DNS mapping).
  std::optional<std::string> MappedHost(const IpAddress& server) { return dns_ ? dns_->HostFor(server) : std::nullopt; }
  DnsService* dns() { return dns_.get(); }

 private:
  void HandleTcp(const IpPacket& ip);
  void HandleUdp(const IpPacket& ip);
  void SendResetFor(const IpPacket& ip, const TcpSegment& seg);
  void ScheduleFlush();
  void FlushAll();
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
  ProxyTarget proxy_;
  EngineStats& stats_;
  bool stopped_ = false;

  QueueBudget budget_;                    // outlives every connection below
  std::unique_ptr<SlabPool> relay_pool_;  // outlives every relay below
  TcpTable tcp_;
  // The flow the last TCP packet went to: bulk traffic comes in runs of one connection.
  FlowKey last_key_{};
  TcpFlow* last_flow_ = nullptr;
  std::unordered_map<FlowKey, std::unique_ptr<UdpAssociation>, FlowKeyHash> udp_;  // keyed by client only
  std::list<UdpAssociation*> udp_lru_;  // most recently used first
  UdpRefusals udp_refusals_;
  std::vector<std::unique_ptr<TcpFlow>> retired_tcp_;
  std::vector<std::unique_ptr<UdpAssociation>> retired_udp_;

  std::vector<TcpConnection*> flush_list_;
  std::vector<TcpFlow*> batch_end_;  // flows waiting for the batch end (AtBatchEnd)
  bool flush_posted_ = false;
  bool in_batch_ = false;
  TimePoint batch_now_{};  // the time, read once per batch of packets

  // An entry may be earlier than its item's deadline (deadlines that move later are
  // not reported); it then fires, finds nothing due and moves to the real deadline.
  DeadlineHeap<TcpConnection> tcp_timers_;
  DeadlineHeap<UdpAssociation> udp_timers_;
  asio::steady_timer timer_;
  std::optional<TimePoint> timer_armed_;

  // Flows at the busiest moment since the memory was last given back.
  size_t peak_flows_ = 0;
  bool release_memory_ = false;

  uint32_t isn_state_;
  bool complete_checksum_on_copy_ = false;  // see the constructor
  std::vector<uint8_t> packet_scratch_;
  std::vector<uint8_t> read_scratch_;
  std::unique_ptr<DnsService> dns_;  // first to go: it sends through the members above
};

}  // namespace vexatun
