#pragma once
// The Windows port-53 block as plain data: which filters the service adds to the
// filtering platform while the tunnel handles DNS, and how the tunnel adapter's DNS
// servers are written. The binding (iphelper/dns_guard_win.cpp) turns them into the
// platform's structures; the decisions are checked natively with tables.
//
// The filters live in a dynamic session of the service process: the system deletes
// them when the session's engine handle closes, so a service that dies leaves none.
// One sublayer of our own holds them; in it the permits outweigh the blocks:
//   - port 53: permitted out of the tunnel adapter (its LUID), over loopback (a local
//     stub that forwards is blocked itself) and for the service's own program (the
//     engine's questions to the physical network's resolvers, bound to the physical
//     interface); blocked everywhere else;
//   - DNS over TLS (TCP 853): permitted out of the tunnel adapter and over loopback,
//     blocked everywhere else;
//   - the name-resolution multicast protocols (UDP 5355 LLMNR, 5353 mDNS, 137 NetBIOS
//     names): permitted out of the tunnel adapter only, blocked everywhere else;
// each at the connect layers of IPv4 and IPv6 (TCP connects and first UDP sends).
// Conditions on one field are alternatives (the platform ORs them), on different
// fields all must hold.
#include <cstdint>
#include <string>
#include <vector>

namespace vexa::helper::tunnel {

inline constexpr uint32_t kWfpSessionFlagDynamic = 0x00000001;       // FWPM_SESSION_FLAG_DYNAMIC
inline constexpr uint32_t kWfpConditionFlagIsLoopback = 0x00000001;  // FWP_CONDITION_FLAG_IS_LOOPBACK
inline constexpr uint16_t kDnsPort = 53;
inline constexpr uint8_t kIpProtocolTcp = 6;
inline constexpr uint8_t kIpProtocolUdp = 17;

enum class WfpLayer { kAleAuthConnectV4, kAleAuthConnectV6 };
enum class WfpField { kIpRemotePort, kIpLocalInterface, kAleAppId, kFlags, kIpProtocol };
enum class WfpMatch { kEqual, kFlagsAllSet };

struct WfpCondition {
  WfpField field;
  WfpMatch match;
  // The remote port, the interface LUID, the flags or the protocol; unused for the app
  // id, whose value (the service's own program) the binding reads from the system.
  uint64_t value = 0;
  friend bool operator==(const WfpCondition&, const WfpCondition&) = default;
};

struct WfpFilter {
  std::string name;
  WfpLayer layer;
  bool permit = false;
  uint8_t weight = 0;  // within our sublayer; higher is evaluated first
  std::vector<WfpCondition> conditions;
};

// The filters for a tunnel adapter of this LUID, per family: port 53, DNS over TLS, the
// multicast protocols, each with its permits first.
std::vector<WfpFilter> WfpDnsBlockFilters(uint64_t tunnel_luid);

// The adapter's DNS server lists: IPv4 and IPv6 addresses each joined with ",", the
// form of SetInterfaceDnsSettings' NameServer and of the interface's registry value.
struct AdapterDnsServers {
  std::string ipv4;
  std::string ipv6;
};
AdapterDnsServers SplitAdapterDnsServers(const std::vector<std::string>& servers);

}  // namespace vexa::helper::tunnel
