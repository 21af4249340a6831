/*
 * Builds a relay for each new flow from one shared RelayContext. TCP relays go into the slab pool;
 * UDP associations go on the heap unless the proxy's UDP refusal is still held.
 */
#include "engine/relay/proxy_relays.h"

#include "engine/relay/tcp_relay.h"
#include "engine/relay/udp_association.h"

namespace vexa::engine {

ProxyRelays::ProxyRelays(asio::io_context& io, const RelaySettings& settings, EngineStats& stats,
                         std::shared_ptr<DnsMapping> names)
    : context_(io, settings, stats, std::move(names)), tcp_pool_(sizeof(TcpRelay)), dns_upstream_(context_) {}

std::unique_ptr<TcpFlow> ProxyRelays::OpenTcp(TcpFlowHost& host, const FlowKey& key, const TcpSegment& syn,
                                              uint32_t isn) {
  // Each TcpRelay lives in a slot of tcp_pool_, which is why the pool must outlive every flow.
  return std::unique_ptr<TcpFlow>(new (tcp_pool_) TcpRelay(context_, host, key, syn, isn));
}

std::unique_ptr<UdpFlow> ProxyRelays::OpenUdp(UdpFlowHost& host, const Endpoint& client, const Endpoint& peer) {
  // The host's clock decides whether the hold is still running, and a refused flow gets null.
  if (context_.UdpRefusing(host.Now())) return nullptr;
  return std::make_unique<UdpAssociation>(context_, host, client, peer);
}

}  // namespace vexa::engine
