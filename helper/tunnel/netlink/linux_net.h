#pragma once
// Linux-real bindings of the seams (rtnetlink), working in the network namespace of the
// calling thread. Adapter names go through LinuxIfName() everywhere.
#include <memory>

#include "helper/tunnel/decisions/net_interfaces.h"
#include "helper/tunnel/decisions/route_table.h"
#include "helper/tunnel/decisions/tunnel_dns.h"

namespace vexa::helper::tunnel {

std::unique_ptr<NetInterfaces> MakeLinuxNetInterfaces();
std::unique_ptr<RouteTable> MakeLinuxRouteTable();
// The namespace's resolver configuration and an nftables block (dns_guard_linux.cpp).
std::unique_ptr<DnsGuard> MakeLinuxDnsGuard();
// Where it keeps the namespace `ns`'s own resolv.conf while the tunnel's is in place.
std::string SavedResolverConfigPath(const std::string& ns);

}  // namespace vexa::helper::tunnel
