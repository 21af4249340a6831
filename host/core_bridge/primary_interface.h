#pragma once
// Which adapter carries the route to the outside: decisions over a plain adapter list.
// The Windows binding (network_monitor_win.cpp) fills these from IP Helper.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::core_bridge {

// True when the name looks like a virtual adapter (WSL, Docker, Hyper-V, VMware, tunnels).
bool IsVirtualAdapterName(std::wstring_view name);

// False for 0.0.0.0, 127.0.0.1 and 169.254.0.0/16. `address` in host byte order.
bool IsRoutableLocalAddress(uint32_t address);

struct AdapterSummary {
  uint32_t interface_index = 0;
  uint32_t interface_type = 0;               // IF_TYPE_*; 24 is software loopback
  std::optional<std::wstring> friendly_name;
  std::vector<uint32_t> ipv4_addresses;      // host byte order, in list order
};

inline constexpr uint32_t kSoftwareLoopbackType = 24;

// The first adapter (in list order, skipping loopback and virtual ones) that owns
// `local_address`; nullopt when none does or the address is not routable.
std::optional<uint32_t> PickPrimaryInterface(uint32_t local_address, const std::vector<AdapterSummary>& adapters);

}  // namespace vexa::core_bridge
