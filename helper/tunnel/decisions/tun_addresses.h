#pragma once
// Tunnel address selection: before each engine attempt the service picks an IPv4/IPv6
// pair for its adapter that no interface of the machine carries yet.
#include <string>
#include <vector>

#include "helper/tunnel/decisions/net_interfaces.h"
#include "helper/tunnel/decisions/tunnel_context.h"

namespace vexa::helper::tunnel {

inline constexpr const char* kTunIPv4Mask = "255.255.255.0";  // tunIPv4Mask (prefix 24)
inline constexpr int kTunIPv6PrefixLength = 126;
inline constexpr int kTunAddressCandidates = 64;
inline constexpr const char* kFallbackTunIPv6 = "fdfe:dcba:9876::1";

// "<prefix>.<i>.1" for i = 0..63, in order.
std::vector<std::string> tunIPv4Candidates(const std::string& prefix);
// "fdfe:dcba:<0x9876 + i in lower-case hex>::1".
std::string TunIPv6Partner(int i);

// True when some interface, whatever its state, carries exactly this address (an IPv4
// address and its IPv4-mapped form are equal). Invalid text or a failed listing: false.
bool isIPAssignedOnSystem(NetInterfaces& ifaces, const std::string& address);
// The same test over an interface list already read.
bool IsIpAssignedIn(const std::vector<NetInterface>& interfaces, const std::string& address);

// Sets ctx.tunIPv4 / ctx.tunIPv6 to the first free candidate pair (or the fallback pair)
// and logs when candidates were skipped or all were taken.
void pickTUNAddresses(TunnelContext& ctx);

}  // namespace vexa::helper::tunnel
