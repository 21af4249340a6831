#pragma once
// Seam over the machine's network interfaces and their unicast addresses. The Windows
// binding (net_interfaces_win.cpp) calls IP Helper and the tunnel driver, bound by name;
// the Linux binding (net_interfaces_linux.cpp) uses rtnetlink in the calling thread's
// network namespace. Tests fake it. Error convention: Result/Status carrying the OS code
// (kErrorAlreadyExists / kErrorNotFound where net_errors.h says so).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace vexa::helper::tunnel {

enum class Family { kIPv4, kIPv6 };

struct IfAddress {
  std::string ip;         // textual address: "172.31.0.1", "fdfe:dcba:9876::1", "::ffff:10.0.0.1"
  int prefix_length = 0;  // on-link prefix length
};

// One adapter as listed by the system, in the system's order.
struct NetInterface {
  uint32_t index = 0;                // IfIndex
  uint64_t luid = 0;                 // interface LUID (the ifindex on Linux)
  std::string alias;                 // friendly name (the interface name on Linux)
  std::string description;           // adapter description (the link kind on Linux, e.g. "tun")
  std::string guid;                  // network GUID as text, empty when unknown
  bool up = false;                   // operational status up
  std::vector<IfAddress> addresses;  // unicast addresses in the system's order
};

// The parts of an interface row (MIB_IF_ROW2) that the routing code reads.
struct IfRow {
  uint32_t index = 0;
  std::string alias;
  uint32_t oper_status = 0;          // IfOperStatusUp = 1
  uint32_t media_connect_state = 0;  // MediaConnectStateDisconnected = 2
};
inline constexpr uint32_t kIfOperStatusUp = 1;
inline constexpr uint32_t kMediaConnectStateDisconnected = 2;

class NetInterfaces {
 public:
  virtual ~NetInterfaces() = default;

  // Every adapter whatever its state (GetAdaptersAddresses, all interfaces, prefixes).
  virtual vexa::Result<std::vector<NetInterface>> List() = 0;
  // The interface row of `index` (GetIfEntry2Ex level normal, else GetIfEntry2).
  virtual vexa::Result<IfRow> GetIfEntry(uint32_t index) = 0;
  // The interface with exactly this system name; an error when there is none.
  virtual vexa::Result<NetInterface> LookupByName(const std::string& name) = 0;
  // ConvertInterfaceIndexToLuid.
  virtual vexa::Result<uint64_t> IndexToLuid(uint32_t index) = 0;
  // Opens the tunnel driver's adapter of this name, reads its LUID and closes it.
  // nullopt when there is no such adapter or its LUID is 0.
  virtual std::optional<uint64_t> TunnelAdapterLuid(const std::string& name) = 0;

  // CreateUnicastIpAddressEntry (infinite lifetimes, preferred); 183 = already exists.
  virtual vexa::Status AddUnicastAddress(uint64_t luid, uint32_t index, const std::string& ip, int prefix_length) = 0;
  // DeleteUnicastIpAddressEntry; 1168 = not found.
  virtual vexa::Status DeleteUnicastAddress(uint64_t luid, uint32_t index, const std::string& ip) = 0;
  // Get/SetIpInterfaceEntry: NlMtu, Metric and UseAutomaticMetric = false for `family`.
  virtual vexa::Status SetMtuMetric(uint64_t luid, uint32_t index, Family family, uint32_t mtu, uint32_t metric) = 0;

  // The name the system gives an adapter called `adapter_name`: unchanged on Windows,
  // LinuxIfName() on Linux. Every comparison of a configured adapter name with a name
  // read back from the system goes through it.
  virtual std::string SystemName(const std::string& adapter_name) const = 0;
};

}  // namespace vexa::helper::tunnel
