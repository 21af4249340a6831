/*
 * Builds one stack run in dependency order: first the relays, sharing the stack's clock; then the
 * stack, with its TCP and UDP flow factories routed to the relays; and, with DNS, a DnsService
 * whose upstream questions go through the relays' DNS association and which the stack owns as its
 * interceptor.
 */
#include "engine/tunnel_stack.h"

namespace vexa::engine {
namespace {

RelaySettings WithClock(RelaySettings settings, std::function<TimePoint()> clock) {
  settings.clock = std::move(clock);
  return settings;
}

}  // namespace

void TunnelStack::Stop() {
  stack_->Stop();
  relays_.dns_upstream().Close();
}

TunnelStack::TunnelStack(asio::io_context& io, PacketDevice& device, StackConfig stack, const RelaySettings& relays,
                         std::optional<DnsServiceConfig> dns, EngineStats& stats)
    : relays_(io, WithClock(relays, stack.clock), stats, dns ? dns->mapping : nullptr) {
  stack.open_tcp_flow = [this](TcpFlowHost& host, const FlowKey& key, const TcpSegment& syn, uint32_t isn) {
    return relays_.OpenTcp(host, key, syn, isn);
  };
  stack.open_udp_flow = [this](UdpFlowHost& host, const Endpoint& client, const Endpoint& peer) {
    return relays_.OpenUdp(host, client, peer);
  };
  stack_ = std::make_unique<Stack>(io, device, stack, stats);
  if (dns) {
    dns->forward_upstream = [this](const Endpoint& upstream, DnsTransport transport, std::vector<uint8_t> query,
                                   std::chrono::milliseconds timeout, DnsExchange::Done done) {
      return relays_.dns_upstream().Exchange(upstream, transport, std::move(query), timeout, std::move(done));
    };
    auto service = std::make_unique<DnsService>(io, *stack_, *stack_, stats, std::move(*dns));
    // The raw pointer is taken before the unique_ptr moves into the stack, and it stays valid for
    // as long as the stack holds the service.
    dns_ = service.get();
    stack_->SetInterceptor(std::move(service));
  }
}

}  // namespace vexa::engine
