#include "engine/tunnel_stack.h"

#include "engine/relay/dns_upstream_exchange.h"

namespace vexatun {

TunnelStack::TunnelStack(asio::io_context& io, PacketDevice& device, StackConfig stack, const RelaySettings& relays,
                         std::optional<DnsServiceConfig> dns, EngineStats& stats)
    : relays_(io, relays, stats, dns ? dns->mapping : nullptr) {
  stack.open_tcp_flow = [this](TcpFlowHost& host, const FlowKey& key, const TcpSegment& syn, uint32_t isn) {
    return relays_.OpenTcp(host, key, syn, isn);
  };
  stack.open_udp_flow = [this](UdpFlowHost& host, const Endpoint& client) { return relays_.OpenUdp(host, client); };
  stack_ = std::make_unique<Stack>(io, device, stack, stats);
  if (dns) {
    dns->forward_upstream = [&io, proxy = relays.proxy](const Endpoint& upstream, std::vector<uint8_t> query,
                                                         std::chrono::milliseconds timeout, DnsExchange::Done done) {
      return MakeUpstreamExchange(io, proxy, upstream, std::move(query), timeout, std::move(done));
    };
    auto service = std::make_unique<DnsService>(io, *stack_, *stack_, stats, std::move(*dns));
    dns_ = service.get();
    stack_->SetInterceptor(std::move(service));
  }
}

}  // namespace vexatun
