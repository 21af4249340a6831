#pragma once
// The engine's DNS settings, as the embedding program (the service, or vexatun's
// options) passes them in EngineConfig::dns. With `enabled` the engine answers every
// DNS question that enters the tunnel on port 53, UDP and TCP, whatever resolver it was
// sent to, and in particular at the tunnel DNS addresses:
//
//   - A and AAAA for host names: an address of the mapping range (mapping.h) with a
//     TTL of `ttl_seconds`; a connection to that address then reaches the proxy as a
//     request for the name (SOCKS5 address type 3), so the proxy resolves it remotely.
//     A TCP connection to an address of the range that stands for no name is reset,
//     a UDP datagram to one gets an ICMP port unreachable. When every address of the
//     family is held or was handed out within the grace period, SERVFAIL.
//   - names of the local network (names.h): sent by the engine itself to
//     `local_resolvers`, from a socket bound to the physical interface
//     `local_interface` (Linux: SO_BINDTOIFINDEX; Windows: IP_UNICAST_IF and
//     IPV6_UNICAST_IF), so they leave through that interface and never through the
//     tunnel, whatever the routes say. 0 leaves the choice to the routing table.
//   - everything else (MX, TXT, SRV, ...): relayed to `upstream` through the proxy: over
//     one UDP ASSOCIATE that all such questions share, or over TCP (a CONNECT to the
//     resolver) for questions that came over TCP and while the proxy refuses UDP.
// Where no resolver is configured for a question the answer is SERVFAIL.
//
// Other traffic to the tunnel DNS addresses is refused (TCP reset, UDP dropped).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/dns/mapping.h"
#include "engine/header/ip_address.h"

namespace vexa::engine {

struct DnsSettings {
  bool enabled = false;
  // The addresses the adapter's DNS servers point at: the next free address after the
  // tunnel's own ("172.31.0.2", "fdfe:dcba:9876::2"); either may be empty.
  std::string tunnel_ipv4;
  std::string tunnel_ipv6;
  // The physical network's resolvers: "192.168.1.1", "192.168.1.1:53", "[fe80::1]:53"
  // (a link-local IPv6 resolver is reached on `local_interface`).
  std::vector<std::string> local_resolvers;
  uint32_t local_interface = 0;  // interface index; 0: no binding
  // The resolver for other question types, reached through the proxy ("9.9.9.9:53").
  std::string upstream;
  uint32_t ttl_seconds = 10;
  // How long a forwarded question may take before the asker gets SERVFAIL.
  uint32_t timeout_ms = 4000;
  // The name table; empty: the engine creates one (MakeDnsMapping) at its first start
  // and keeps it for its whole life.
  std::shared_ptr<DnsMapping> mapping;
  // The table's size: IPv4 addresses (at most the whole range, 131 070) and IPv6
  // addresses, and how long after its last use an address stays with its name
  // (mapping.h).
  size_t mapping_capacity = DnsMapping::kIpv4Slots;
  size_t mapping_ipv6_capacity = DnsMapping::kDefaultIpv6Capacity;
  uint32_t mapping_grace_seconds = uint32_t(DnsMapping::kDefaultGrace.count());
};

// A name table of the sizes and grace period the settings name.
std::shared_ptr<DnsMapping> MakeDnsMapping(const DnsSettings& settings);

// A resolver's address text with an optional port (53 when absent).
vexa::Result<Endpoint> ParseResolverAddress(std::string_view text);

}  // namespace vexa::engine
