#pragma once
// Carries the stack's flows through the SOCKS5 proxy: a TcpRelay (CONNECT) for each TCP
// connection and a UdpAssociation (UDP ASSOCIATE) for each UDP flow, made by the
// factories the stack is given (StackConfig::open_tcp_flow and open_udp_flow), and the
// DNS service's questions for the upstream resolver (DnsUpstream). Holds what the relays
// share (RelayContext) and the slab pool the TCP relays live in, so it must outlive
// every flow it made: the stack, which owns them, goes first. Stack thread only.
#include <asio/io_context.hpp>
#include <memory>

#include "engine/base/slab_pool.h"
#include "engine/relay/dns_upstream.h"
#include "engine/relay/relay_context.h"
#include "engine/stack/tcp_flow.h"
#include "engine/stack/udp_flow.h"

namespace vexa::engine {

class ProxyRelays {
 public:
  ProxyRelays(asio::io_context& io, const RelaySettings& settings, EngineStats& stats,
              std::shared_ptr<DnsMapping> names);
  ProxyRelays(const ProxyRelays&) = delete;
  ProxyRelays& operator=(const ProxyRelays&) = delete;

  std::unique_ptr<TcpFlow> OpenTcp(TcpFlowHost& host, const FlowKey& key, const TcpSegment& syn, uint32_t isn);
  // Null while the proxy's refusal of UDP is remembered (RelayContext::UdpRefusing).
  std::unique_ptr<UdpFlow> OpenUdp(UdpFlowHost& host, const Endpoint& client, const Endpoint& peer);
  DnsUpstream& dns_upstream() { return dns_upstream_; }

  RelayContext& context() { return context_; }

 private:
  RelayContext context_;
  SlabPool tcp_pool_;  // outlives every relay in it
  DnsUpstream dns_upstream_;
};

}  // namespace vexa::engine
