#pragma once
// Windows bindings of the seams: IP Helper bound by name from the system folder's
// iphlpapi.dll, the tunnel driver's wintun.dll from the service's own folder, and the
// registry for the network profiles and the interface keys adapters leave.
#include <memory>

#include "helper/tunnel/decisions/adapter_keys.h"
#include "helper/tunnel/decisions/net_interfaces.h"
#include "helper/tunnel/decisions/network_profiles.h"
#include "helper/tunnel/decisions/route_table.h"

namespace vexa::helper::tunnel {

std::unique_ptr<NetInterfaces> MakeWindowsNetInterfaces();
std::unique_ptr<RouteTable> MakeWindowsRouteTable();
std::unique_ptr<NetworkProfileStore> MakeWindowsNetworkProfileStore();
std::unique_ptr<AdapterKeyStore> MakeWindowsAdapterKeyStore();

}  // namespace vexa::helper::tunnel
