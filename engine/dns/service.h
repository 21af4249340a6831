#pragma once
// The engine's DNS handling inside the stack (what it answers: dns_settings.h).
//
// The stack offers it every UDP datagram and every new TCP connection before its own
// relays see them: port 53 is taken and answered here (UDP directly, TCP through a
// DnsTcpSession per connection); the mapping range and the tunnel DNS addresses are
// judged here (a flow to an address that stands for no name is refused); everything
// else passes on. Questions that need another resolver become exchanges
// (dns_forwarders.h) whose answers come back on the stack thread.
//
// Threading: owned by the Stack, on its thread; nothing here locks except the shared
// mapping table.
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/dns/mapping.h"
#include "engine/dns/message.h"
#include "engine/header/ip_address.h"
#include "engine/tcp/connection.h"

namespace vexatun {

class Stack;
class DnsTcpSession;
class DnsExchange;

// The settings in the form the stack uses (parsed from DnsSettings by the engine).
struct DnsServiceConfig {
  std::vector<IpAddress> tunnel_addresses;
  std::vector<Endpoint> local_resolvers;
  uint32_t local_interface = 0;
  std::optional<Endpoint> upstream;
  uint32_t ttl_seconds = 10;
  std::chrono::milliseconds timeout{4000};
  std::shared_ptr<DnsMapping> mapping;  // never empty
};

class DnsService final : public TcpOutput {
 public:
  DnsService(Stack& stack, DnsServiceConfig config);
  ~DnsService() override;

  TimePoint Now() const;

  // A datagram from `client` to `server`: true when it was taken (answered here, or
  // dropped as a datagram to an address of the mapping range without a name, or to a
  // tunnel DNS address on another port).
  bool OnUdp(const Endpoint& client, const Endpoint& server, std::span<const uint8_t> data);

  enum class TcpVerdict { kPass, kTaken, kReset };
  // A new connection (its SYN): taken by a DNS session, refused, or left to the stack.
  TcpVerdict OnTcpSyn(const FlowKey& key, const TcpSegment& syn);
  // A segment of a connection the stack does not know: true when a DNS session took it.
  bool OnTcpSegment(const FlowKey& key, const TcpSegment& seg);

  // The host name behind an address of the mapping range, if any (marks it used).
  std::optional<std::string> HostFor(const IpAddress& address);

  // Aborts every session and exchange; idempotent.
  void Stop();

  // For sessions: a question that arrived on one; the session's end.
  void OnTcpQuery(uint64_t session, std::span<const uint8_t> message);
  void SessionClosed();

  // TcpOutput, for the sessions' connections.
  void Transmit(std::span<const uint8_t> packet) override;
  void TransmitSegment(const TcpPacket& packet) override;
  std::span<uint8_t> Scratch() override;
  void RequestFlush(TcpConnection& conn) override;
  void DeadlineChanged(TcpConnection& conn) override;

  size_t sessions() const { return sessions_.size(); }
  size_t exchanges() const { return exchanges_.size(); }

  static constexpr size_t kMaxSessions = 64;
  static constexpr size_t kMaxExchanges = 512;
  static constexpr std::chrono::seconds kSessionIdle{10};

 private:
  // Where an answer goes: a UDP client (from the address it asked), or a TCP session.
  struct ReplyTo {
    uint64_t session = 0;  // 0: UDP
    Endpoint client;
    Endpoint server;
    size_t udp_limit = 512;
  };
  void HandleQuery(const ReplyTo& to, std::span<const uint8_t> bytes);
  void Answer(const ReplyTo& to, const dns::Message& message);
  void Fail(const ReplyTo& to, const dns::Message& query, uint8_t rcode);
  void Forward(const ReplyTo& to, const dns::Message& query, std::span<const uint8_t> bytes, bool local);
  void Deliver(const ReplyTo& to, std::span<const uint8_t> bytes);
  // A question that gets no answer at all (not a question, or unanswerable).
  void Dropped(const ReplyTo& to);
  void RemoveSession(uint64_t id);
  bool IsTunnelAddress(const IpAddress& a) const;
  void ScheduleWork();
  void DoWork();
  void ArmTimer();

  Stack& stack_;
  DnsServiceConfig config_;
  bool stopped_ = false;
  std::mt19937 random_;
  uint64_t next_id_ = 1;

  std::map<uint64_t, std::unique_ptr<DnsTcpSession>> sessions_;
  std::unordered_map<FlowKey, uint64_t, FlowKeyHash> session_by_flow_;
  std::map<uint64_t, std::shared_ptr<DnsExchange>> exchanges_;
  // The ids our forwarded questions carry, to their exchanges: a question of ours that
  // comes back into the tunnel (a resolver routed through it) is recognised and dropped
  // instead of being forwarded again and again.
  std::unordered_map<uint16_t, std::pair<uint64_t, dns::Question>> forwarded_;
  bool loop_logged_ = false;

  std::vector<TcpConnection*> flush_;
  bool work_posted_ = false;
  asio::steady_timer timer_;
  std::optional<TimePoint> timer_armed_;
  std::shared_ptr<bool> alive_;
};

}  // namespace vexatun
