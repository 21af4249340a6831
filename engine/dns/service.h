#pragma once
// The engine's DNS handling inside the stack (what it answers: settings.h).
//
// The stack offers it every UDP datagram and every new TCP connection before its own
// relays see them: port 53 is taken and answered here (UDP directly, TCP through a
// DnsTcpSession per connection); the mapping range and the tunnel DNS addresses are
// judged here (a flow to an address that stands for no name is refused; UDP to a
// mapped address gets a flow of its own per destination, so that its replies come from
// the address the client sent to); everything else passes on. Questions that need
// another resolver become exchanges (exchange.h) whose answers come back on the stack
// thread; a question that came over TCP leaves over TCP (or, to the local resolvers,
// over UDP first and again over TCP when that answer was truncated). The service knows
// no proxy: questions for the upstream resolver leave by
// DnsServiceConfig::forward_upstream.
//
// Answers to questions with EDNS carry an OPT record (RFC 6891); a question of an EDNS
// version other than 0 gets BADVERS. An address question that the mapping cannot give
// an address for (every address of its family is held by a flow or was handed out
// within the grace period, mapping.h) gets SERVFAIL and is counted (dns_exhausted):
// the asker fails, and tries again later, rather than reach another name's host. The
// larger IPv6 table keeps answering AAAA meanwhile.
//
// Threading: the Stack's interceptor (FlowInterceptor), owned by it, on its thread; it
// reaches the stack through TcpFlowHost and UdpFlowHost. Nothing here locks except the
// shared mapping table.
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/dns/exchange.h"
#include "engine/dns/mapping.h"
#include "engine/dns/message.h"
#include "engine/dns/tcp_session.h"
#include "engine/header/ip_address.h"
#include "engine/stack/flow_interceptor.h"
#include "engine/stack/stats.h"
#include "engine/stack/tcp_flow.h"
#include "engine/stack/udp_flow.h"
#include "engine/tcp/connection.h"

namespace vexa::engine {

// The settings in the form the service uses (parsed from DnsSettings by the engine).
struct DnsServiceConfig {
  std::vector<IpAddress> tunnel_addresses;
  std::vector<Endpoint> local_resolvers;
  uint32_t local_interface = 0;
  std::optional<Endpoint> upstream;
  uint32_t ttl_seconds = 10;
  std::chrono::milliseconds timeout{4000};
  std::shared_ptr<DnsMapping> mapping;  // never empty
  // Carries a question to the upstream resolver over UDP or TCP (the engine's go
  // through the proxy, relay/dns_upstream.h); empty: such questions get SERVFAIL.
  using UpstreamForwarder = std::function<std::shared_ptr<DnsExchange>(
      const Endpoint& upstream, DnsTransport transport, std::vector<uint8_t> query, std::chrono::milliseconds timeout,
      DnsExchange::Done done)>;
  UpstreamForwarder forward_upstream;
};

class DnsService final : public FlowInterceptor, public TcpOutput, public DnsSessionOwner {
 public:
  DnsService(asio::io_context& io, TcpFlowHost& tcp, UdpFlowHost& udp, EngineStats& stats, DnsServiceConfig config);
  ~DnsService() override;

  TimePoint Now() const override;

  // FlowInterceptor. A datagram to port 53 is taken and answered here; one to an
  // address of the mapping range without a name, or to a tunnel DNS address on another
  // port, is refused; one to a mapped address passes to a flow of its own. A connection
  // to port 53 is taken by a DNS session.
  UdpVerdict OnUdp(const Endpoint& client, const Endpoint& server, std::span<const uint8_t> data) override;
  TcpVerdict OnTcpSyn(const FlowKey& key, const TcpSegment& syn) override;
  bool OnTcpSegment(const FlowKey& key, const TcpSegment& seg) override;
  // Aborts every session and exchange; idempotent.
  void Stop() override;

  // The physical network's resolvers and interface for questions asked from now on.
  void SetLocalResolvers(std::vector<Endpoint> resolvers, uint32_t interface_index);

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
  // DnsSessionOwner
  void OnTcpQuery(uint64_t session, std::span<const uint8_t> message) override;
  void SessionClosed() override;

  void HandleQuery(const ReplyTo& to, std::span<const uint8_t> bytes);
  void Answer(const ReplyTo& to, const dns::Message& message);
  void Fail(const ReplyTo& to, const dns::Message& query, uint8_t rcode);
  void Forward(const ReplyTo& to, const dns::Message& query, std::span<const uint8_t> bytes, bool local);
  // Starts exchange `id` for the question under our id `ours` (`forwarded`, already
  // carrying it) over `transport`.
  void StartExchange(uint64_t id, uint16_t ours, const ReplyTo& to, const dns::Message& query,
                     std::vector<uint8_t> forwarded, bool local, DnsTransport transport);
  void AnswerMapped(const ReplyTo& to, const dns::Message& query);
  void Deliver(const ReplyTo& to, std::span<const uint8_t> bytes);
  // A question that gets no answer at all (not a question, or unanswerable).
  void Dropped(const ReplyTo& to);
  void RemoveSession(uint64_t id);
  bool IsTunnelAddress(const IpAddress& a) const;
  void ScheduleWork();
  void DoWork();
  void ArmTimer();

  asio::io_context& io_;
  TcpFlowHost& tcp_;
  UdpFlowHost& udp_;
  EngineStats& stats_;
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
  std::optional<TimePoint> exhausted_logged_;

  std::vector<TcpConnection*> flush_;
  bool work_posted_ = false;
  asio::steady_timer timer_;
  std::optional<TimePoint> timer_armed_;
  std::shared_ptr<bool> alive_;
};

}  // namespace vexa::engine
