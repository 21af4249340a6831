#pragma once
// The tunnel's default routes (0.0.0.0/0 and ::/0 through the adapter) and the listing of
// the machine's IPv4 default routes, over the RouteTable seam.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "helper/tunnel/decisions/default_route.h"
#include "helper/tunnel/decisions/host_address.h"
#include "helper/tunnel/decisions/route_table.h"
#include "helper/tunnel/decisions/tunnel_context.h"

namespace vexa::helper::tunnel {

inline constexpr uint32_t kTunRouteMetric = 1;

// Row selection, plain decisions.
bool IsDefaultRouteRow(const RouteRow& row, Family family);
// Whether `row` is a default route that winDeleteDefaultRoute(V6) may delete for the
// given interface index (<= 0: any), metric (0: any) and gateway filter (nullopt: any).
bool MatchesDefaultRouteDelete(const RouteRow& row, Family family, int64_t ifIndex, uint32_t metric,
                               const std::optional<IpAddress>& gateway);

vexa::Result<std::vector<defaultRoute>> winGetDefaultRoutes(TunnelContext& ctx);
// The same, logging a failure and giving an empty list.
std::vector<defaultRoute> listWindowsDefaultRoutes(TunnelContext& ctx);

vexa::Status winAddRoute(RouteTable& routes, const std::string& network, const std::string& mask,
                         const std::string& gateway, uint32_t ifIndex, uint32_t metric);
vexa::Status winAddRouteV6(RouteTable& routes, const std::string& prefix_cidr, const std::string& gateway,
                           uint32_t ifIndex, uint32_t metric);
// Deletes the first matching IPv4 (IPv6) default route; none deleted: kErrorNotFound.
vexa::Status winDeleteDefaultRoute(RouteTable& routes, int64_t ifIndex, const std::string& gateway, uint32_t metric);
vexa::Status winDeleteDefaultRouteV6(RouteTable& routes, int64_t ifIndex, const std::string& gateway, uint32_t metric);

// Index of the engine's adapter (or of the base device name before the first attempt);
// 0 and a log line when there is none.
uint32_t tunInterfaceIndex(TunnelContext& ctx);

// Installs 0.0.0.0/0 via tunIPv4 and ::/0 via tunIPv6 on the adapter, metric 1, and
// with `mapping_ranges` also the engine's mapping ranges (kMappingRangeIPv4 / IPv6), so
// that the addresses the tunnel's resolver hands out always enter the tunnel. An
// existing route counts as installed. An IPv6 route that the system refuses while the
// adapter carries no IPv6 address (IPv6 switched off on the machine) is left out with a
// log line: it does not fail the IPv4 tunnel. Any other failure is counted:
// "<n> default route(s) failed", or "<n> mapping-range route(s) failed".
vexa::Status applyWindowsSplitRoutes(TunnelContext& ctx, bool mapping_ranges = false);
// Removes the default routes and the mapping-range routes; only a missing adapter is an
// error ("TUN interface not found").
vexa::Status removeWindowsSplitRoutes(TunnelContext& ctx);

}  // namespace vexa::helper::tunnel
