#pragma once
// DNS in tunnel mode, the service's side: which addresses the tunnel's resolver answers
// at, what the port-53 block consists of, and the resolver configuration that points the
// system at the tunnel. Plain data and text; the bindings that apply them live in
// dns_guard_linux.cpp (nftables and the namespace's resolv.conf) and dns_guard_win.cpp
// (the filtering platform's dynamic session and the adapter's DNS servers).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "helper/tunnel/decisions/net_interfaces.h"

namespace vexa::helper::tunnel {

// The tunnel's resolver addresses: the next address after the tunnel's own in its subnet
// (/24 for IPv4, /126 for IPv6) that no interface carries; empty when none is free.
struct TunnelDnsAddresses {
  std::string ipv4;
  std::string ipv6;
  std::vector<std::string> List() const;  // the non-empty ones, IPv4 first
};
// The next free address after `own` inside its /`prefix_length` network, skipping the
// addresses `interfaces` carry (and, for IPv4, the broadcast address); "" when none.
std::string NextFreeAddressAfter(const std::string& own, int prefix_length,
                                 const std::vector<NetInterface>& interfaces);
TunnelDnsAddresses PickTunnelDnsAddresses(const std::string& tunIPv4, const std::string& tunIPv6,
                                          const std::vector<NetInterface>& interfaces);

// The nftables table of the block; "flags owner" ties it to the netlink socket that
// created it, so the kernel removes it when the service process ends, crash included.
inline constexpr const char* kDnsBlockTable = "vexa_dns";

// The rule text of the Linux block. On every interface but the tunnel's:
//   - the name-resolution multicast protocols (LLMNR 5355, mDNS 5353, NetBIOS names 137,
//     UDP) are dropped, loopback included;
//   - port 53 (UDP and TCP) and DNS over TLS (TCP 853) are dropped, except over loopback
//     and from the engine's own sockets, which carry vexa::engine::kEngineSocketMark (the
//     questions it sends to the physical resolvers, port 53 only).
// IPv4 and IPv6 alike. An interface name that is not a plain Linux name
// ([A-Za-z0-9_.-], 1..15 bytes) is refused: nothing from outside goes into the rule
// text unchecked.
vexa::Result<std::string> NftDnsBlockRules(std::string_view tunnel_interface);
std::string NftDnsBlockRemoval();

// The ports the block covers besides port 53.
inline constexpr uint16_t kDnsOverTlsPort = 853;                      // TCP
inline constexpr uint16_t kNameMulticastPorts[] = {5355, 5353, 137};  // UDP: LLMNR, mDNS, NetBIOS

// The engine's mapping ranges (engine/dns_mapping.h): the addresses its answers hand out.
// The tunnel routes them through the adapter beside the default routes, so that a more
// specific route elsewhere never takes a mapped address away from the tunnel.
inline constexpr const char* kMappingRangeIPv4 = "198.18.0.0/15";
inline constexpr const char* kMappingRangeIPv6 = "fdfe:dcba:fffe::/64";

// resolv.conf text naming the tunnel's resolver addresses.
std::string ResolvConfText(const std::vector<std::string>& servers);
// The "nameserver" addresses of resolv.conf text, in order (comments and other options
// skipped; a scope suffix "%eth0" is kept).
std::vector<std::string> ResolvConfNameservers(std::string_view text);

// What the system looks like to the tunnel's DNS: the interface the physical-network
// test picked and the resolvers it uses.
struct PhysicalDns {
  uint32_t interface_index = 0;
  std::vector<std::string> resolvers;
};

// What applying the DNS handling needs: the tunnel adapter and the resolver addresses
// its DNS servers are set to.
struct DnsGuardPlan {
  std::string adapter_name;  // the system's name of the tunnel adapter
  uint32_t interface_index = 0;
  uint64_t luid = 0;
  std::vector<std::string> servers;
};

// The OS effects of the DNS handling, in two parts that the tunnel applies once its
// routes are in: the adapter's DNS servers (SetServers) and the block of name lookups on
// every other interface (Block). Either may fail alone: a filtering engine that is not
// running leaves the servers set and the block to be tried again. Remove takes both
// away (safe when nothing is applied); FlushResolverCache empties the system's resolver
// cache, so that answers of the tunnel's resolver do not outlive it. Used on the
// supervisor's thread.
class DnsGuard {
 public:
  virtual ~DnsGuard() = default;
  // Points the adapter of `plan` at its servers, replacing what this guard set before.
  virtual vexa::Status SetServers(const DnsGuardPlan& plan) = 0;
  // Blocks name lookups on every interface but the adapter of `plan` (replacing an
  // earlier block of this guard).
  virtual vexa::Status Block(const DnsGuardPlan& plan) = 0;
  virtual vexa::Status Remove() = 0;
  virtual bool ServersSet() const = 0;
  virtual bool Blocked() const = 0;
  bool Applied() const { return ServersSet() || Blocked(); }
  virtual vexa::Status FlushResolverCache() = 0;
  // The resolvers of interface `index` as the system has them (without the tunnel's).
  virtual std::vector<std::string> PhysicalResolvers(uint32_t index) = 0;
};

}  // namespace vexa::helper::tunnel
