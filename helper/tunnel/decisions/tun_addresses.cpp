/*
 * Picks the tunnel adapter's IPv4/IPv6 pair by testing numbered candidates against the addresses
 * the system lists. Candidate i pairs "<prefix>.i.1" with "fdfe:dcba:<0x9876+i>::1". A pair is
 * taken as soon as either half appears on any interface. Addresses are compared as hosts, so an
 * IPv4-mapped form matches plain IPv4. pickTUNAddresses lists the interfaces once and writes the
 * chosen pair into the shared context, while isIPAssignedOnSystem lists them anew on every call.
 */
#include "helper/tunnel/decisions/tun_addresses.h"

#include <cstdio>

#include "helper/tunnel/decisions/host_address.h"
#include "helper/tunnel/decisions/tun_log.h"

namespace vexa::helper::tunnel {

std::vector<std::string> tunIPv4Candidates(const std::string& prefix) {
  std::vector<std::string> out;
  out.reserve(kTunAddressCandidates);
  for (int i = 0; i < kTunAddressCandidates; ++i) out.push_back(prefix + "." + std::to_string(i) + ".1");
  return out;
}

std::string TunIPv6Partner(int i) {
  char buf[40];
  // i = 1 gives "fdfe:dcba:9877::1"; i = 0 gives the same text as kFallbackTunIPv6.
  std::snprintf(buf, sizeof buf, "fdfe:dcba:%x::1", 0x9876 + i);
  return buf;
}

bool IsIpAssignedIn(const std::vector<NetInterface>& interfaces, const std::string& address) {
  auto wanted = IpAddress::Parse(address);
  // Text that does not parse counts as not assigned; interface entries that do not parse are
  // skipped below.
  if (!wanted) return false;
  for (const auto& iface : interfaces) {
    for (const auto& a : iface.addresses) {
      auto have = IpAddress::Parse(a.ip);
      if (have && SameHost(*have, *wanted)) return true;
    }
  }
  return false;
}

bool isIPAssignedOnSystem(NetInterfaces& ifaces, const std::string& address) {
  // Parsing first means invalid text costs no interface listing.
  if (!IpAddress::Parse(address)) return false;
  auto interfaces = ifaces.List();
  if (!interfaces) return false;
  return IsIpAssignedIn(*interfaces, address);
}

void pickTUNAddresses(TunnelContext& ctx) {
  const auto candidates = tunIPv4Candidates(ctx.settings.tun_ipv4_prefix);
  // One listing serves all 128 checks; a failed listing means nothing is assigned, as
  // each check on its own would have concluded.
  auto listed = ctx.ifaces.List();
  const std::vector<NetInterface> interfaces = listed ? std::move(*listed) : std::vector<NetInterface>{};
  for (int i = 0; i < kTunAddressCandidates; ++i) {
    const std::string& v4 = candidates[static_cast<size_t>(i)];
    // Both halves must be free, so a taken IPv6 partner skips the candidate even when its IPv4
    // address is free.
    if (IsIpAssignedIn(interfaces, v4)) continue;
    const std::string v6 = TunIPv6Partner(i);
    if (IsIpAssignedIn(interfaces, v6)) continue;
    ctx.tunIPv4 = v4;
    ctx.tunIPv6 = v6;
    if (i > 0) TunLogf("first %d TUN address candidate(s) in use, using %s (v6 %s)", i, v4.c_str(), v6.c_str());
    return;
  }
  // Reached only when all 64 candidates were skipped.
  ctx.tunIPv4 = ctx.settings.fallback_ipv4;
  ctx.tunIPv6 = kFallbackTunIPv6;
  TunLogf("all TUN IPv4 candidates in use, falling back to %s", ctx.tunIPv4.c_str());
}

}  // namespace vexa::helper::tunnel
