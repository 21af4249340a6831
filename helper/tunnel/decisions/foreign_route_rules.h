#pragma once
// Decisions of the foreign default-route clean-up and the physical-network test, over
// plain data: which interfaces are tunnels, which default routes are physical, which are
// foreign, and in which order a foreign route's deletion is attempted.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "helper/tunnel/decisions/default_route.h"

namespace vexa::helper::tunnel {

// What is known about the tunnel adapters present (windowsTunnelCache).
struct WindowsTunnelCache {
  std::set<uint32_t> indexes;   // interface indexes of tunnel adapters
  std::set<std::string> names;  // lower-cased aliases
  std::map<uint32_t, std::string> indexAlias;
  std::map<std::string, std::string> ipAlias;  // primary IPv4 -> alias
};
using windowsTunnelCache = WindowsTunnelCache;

// Substring test of an already lower-cased interface name (not the adapter test).
bool isWindowsTunnelIfaceName(std::string_view lowered);
// Trimmed, lower-cased name is a tunnel's by name or by the cache (cache may be null).
bool isForeignTunnelDefaultDev(const WindowsTunnelCache* cache, std::string_view dev);
bool isPhysicalDefaultRouteCandidate(const WindowsTunnelCache* cache, const defaultRoute& route);

// The service's own routes (gateway tunIPv4 or dev == device_name, case-insensitive) and
// routes without a gateway stay; the rest is decided by shouldDeleteWindowsForeignDefault.
// `device_name` is the system's spelling of the engine's device name.
bool shouldDeleteForeignDefault(const WindowsTunnelCache* cache, const defaultRoute& route, const std::string& tunIPv4,
                                const std::string& device_name);
bool shouldDeleteWindowsForeignDefault(const WindowsTunnelCache* cache, const defaultRoute& route,
                                       const std::string& device_name);

// One way of deleting a foreign default route: on an interface with a gateway filter
// ("" or "0.0.0.0" = any next hop), any metric.
struct ForeignDeleteAttempt {
  int64_t ifIndex = 0;
  std::string gateway;
  friend bool operator==(const ForeignDeleteAttempt&, const ForeignDeleteAttempt&) = default;
};
// The strategies in the order they are tried, stopping at the first success: the route's
// gateway on its interface, then any default route on that interface. `interface_index`
// is the route's own interface (its index, or the index of the interface it names); 0
// gives no strategy. None ever looks at another interface: a foreign tunnel that uses
// the LAN gateway as its next hop shares it with the physical default route, and a
// match by gateway alone would delete that one.
std::vector<ForeignDeleteAttempt> ForeignDeleteAttempts(const defaultRoute& route, uint32_t interface_index);

// "gw@dev(ifN), gw@dev(ifN)" for the before-clean-up line.
std::string FormatDefaultRoutes(const std::vector<defaultRoute>& routes);

}  // namespace vexa::helper::tunnel
