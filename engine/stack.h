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
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <queue>
#include <unordered_map>
#include <vector>

#include "engine/packet_device.h"
#include "engine/slab_pool.h"
#include "engine/socks5.h"
#include "engine/stats.h"
#include "engine/tcp_connection.h"

namespace vexatun {

class TcpRelay;
class UdpAssociation;

struct StackConfig {
  TcpConfig tcp;
  std::chrono::milliseconds udp_idle_timeout{60000};
  size_t max_udp_associations = 4096;
  // Called on the stack thread when the device stops delivering (it is gone); without
  // it the stack only logs.
  std::function<void(const vexa::Error&)> on_device_error;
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
  EngineStats& stats() { return stats_; }
  std::span<uint8_t> ReadScratch() { return {read_scratch_.data(), read_scratch_.size()}; }
  void Retire(TcpRelay* relay);
  void Retire(UdpAssociation* assoc);
  void WriteUdpToClient(const Endpoint& from, const Endpoint& to, std::span<const uint8_t> data);
  size_t tcp_flows() const { return tcp_.size(); }

 private:
  void HandleTcp(const IpPacket& ip);
  void HandleUdp(const IpPacket& ip);
  void SendResetFor(const IpPacket& ip, const TcpSegment& seg);
  void ScheduleFlush();
  void FlushAll();
  void ArmTimer(TimePoint when);
  void OnTimer();
  void Drop(DropReason r) { ++stats_.dropped[size_t(r)]; }
  void MaybeReleaseMemory();
  void ReleaseMemory();
  static constexpr size_t kReleaseAfterFlows = 256;

  asio::io_context& io_;
  PacketDevice& device_;
  StackConfig config_;
  ProxyTarget proxy_;
  EngineStats& stats_;
  bool stopped_ = false;

  std::unique_ptr<SlabPool> relay_pool_;  // outlives every relay below
  std::unordered_map<FlowKey, std::unique_ptr<TcpRelay>, FlowKeyHash> tcp_;
  std::unordered_map<FlowKey, std::unique_ptr<UdpAssociation>, FlowKeyHash> udp_;  // keyed by client only
  std::vector<std::unique_ptr<TcpRelay>> retired_tcp_;
  std::vector<std::unique_ptr<UdpAssociation>> retired_udp_;

  std::vector<TcpConnection*> flush_list_;
  bool flush_posted_ = false;
  bool in_batch_ = false;

  struct TimerEntry {
    TimePoint when;
    FlowKey key;
    uint64_t id;
    bool operator>(const TimerEntry& o) const { return when > o.when; }
  };
  std::priority_queue<TimerEntry, std::vector<TimerEntry>, std::greater<>> timers_;
  asio::steady_timer timer_;
  std::optional<TimePoint> timer_armed_;

  // Flows at the busiest moment since the memory was last given back.
  size_t peak_flows_ = 0;
  bool release_memory_ = false;

  uint64_t next_id_ = 1;
  uint32_t isn_state_;
  std::vector<uint8_t> packet_scratch_;
  std::vector<uint8_t> read_scratch_;
};

}  // namespace vexatun
