#pragma once
// Adapter look-ups and the configuration of the tunnel adapter (addresses, MTU, metric)
// over the NetInterfaces seam. Errors are returned with the context texts the callers
// log; only MTU/metric failures are logged here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "helper/tunnel/decisions/net_interfaces.h"

namespace vexa::helper::tunnel {

// One tunnel adapter as found by winListTunnelAdapters.
struct windowsAdapterInfo {
  uint32_t Index = 0;
  std::string Alias;
  std::string Description;
  std::vector<std::string> IPv4;  // the primary IPv4 address, when there is one
  std::vector<std::string> IPv6;  // left empty
  std::optional<bool> IPv4DHCP;   // left unset
  std::optional<bool> IPv6DHCP;   // left unset
  std::string GUID;
  uint64_t LUID = 0;
};

struct AdapterId {
  uint64_t luid = 0;
  uint32_t index = 0;
};

inline constexpr uint32_t kTunMtu = 9000;
inline constexpr uint32_t kTunInterfaceMetric = 1;

vexa::Result<std::vector<NetInterface>> winEnumAdapters(NetInterfaces& ifaces);
// First non-loopback IPv4 (or IPv4-mapped) unicast address in dotted form, else "".
std::string winAdapterPrimaryIPv4(const NetInterface& adapter);
// Adapters whose lower-cased "alias description" names a tunnel; empty on failure.
std::vector<windowsAdapterInfo> winListTunnelAdapters(NetInterfaces& ifaces);
std::vector<windowsAdapterInfo> TunnelAdaptersIn(const std::vector<NetInterface>& adapters);
// Substring test of an already lower-cased "alias description" text.
bool winIsTunnelAdapter(std::string_view lowered);

std::string winInterfaceAlias(NetInterfaces& ifaces, uint32_t index);        // "" on failure
std::string winInterfacePrimaryIPv4(NetInterfaces& ifaces, uint32_t index);  // "" when none
std::optional<uint64_t> winWintunAdapterLUID(NetInterfaces& ifaces, const std::string& name);
std::optional<AdapterId> winAdapterByName(NetInterfaces& ifaces, const std::string& name);
vexa::Result<uint64_t> winInterfaceLUID(NetInterfaces& ifaces, uint32_t index);
// Tunnel driver first, then the adapter list, then the interface lookup by name.
vexa::Result<AdapterId> winResolveAdapter(NetInterfaces& ifaces, const std::string& name);
// "255.255.255.0" -> 24; not an address: "invalid mask <text>".
vexa::Result<int> winMaskToPrefix(std::string_view mask);

// Gives the adapter its IPv4 address (kept when present), re-creates its IPv6 address
// (/126) and, when it has an interface index, sets MTU and metric 1 for both families.
vexa::Status winConfigureTUNInterface(NetInterfaces& ifaces, const std::string& name, const std::string& ipv4,
                                      const std::string& ipv4_mask, const std::string& ipv6, uint32_t mtu);

}  // namespace vexa::helper::tunnel
