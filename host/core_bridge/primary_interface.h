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

// The base name of the service's tunnel adapters ("Vexa"; they are "Vexa", "Vexa 2" to
// "Vexa 8", common/tun_adapter_names.h).
extern const char* const kProductTunDeviceName;

// True for an adapter that is a tunnel rather than the physical network: one of the
// product's own tunnel adapters (by friendly name), or any Wintun adapter (its
// description names the driver, whatever the adapter is called). Once the product's
// tunnel holds the default route, the route probe lands on it; skipping it keeps the
// physical adapter in view, so that a move from Wi-Fi to Ethernet is still noticed.
bool IsTunnelAdapter(const std::optional<std::wstring>& friendly_name, const std::optional<std::wstring>& description);

// False for 0.0.0.0, 127.0.0.1 and 169.254.0.0/16. `address` in host byte order.
bool IsRoutableLocalAddress(uint32_t address);

struct AdapterSummary {
  uint32_t interface_index = 0;
  uint32_t interface_type = 0;  // IF_TYPE_*; 24 is software loopback
  std::optional<std::wstring> friendly_name;
  std::vector<uint32_t> ipv4_addresses;     // host byte order, in list order
  std::optional<std::wstring> description;  // the driver's description of the adapter
};

inline constexpr uint32_t kSoftwareLoopbackType = 24;

// The first adapter (in list order, skipping loopback, virtual and tunnel ones) that owns
// `local_address`; nullopt when none does or the address is not routable.
std::optional<uint32_t> PickPrimaryInterface(uint32_t local_address, const std::vector<AdapterSummary>& adapters);

}  // namespace vexa::core_bridge
