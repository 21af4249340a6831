#pragma once
// The physical-network test and the removal of other tunnels' IPv4 default routes, run
// by the supervisor before it installs the tunnel's own routes.
#include <cstdint>
#include <vector>

#include "helper/tunnel/decisions/default_route.h"
#include "helper/tunnel/decisions/foreign_route_rules.h"
#include "helper/tunnel/decisions/tunnel_context.h"

namespace vexa::helper::tunnel {

inline constexpr std::chrono::seconds kStaleDefaultRouteWarnInterval{30};

WindowsTunnelCache loadWindowsTunnelAdapters(TunnelContext& ctx);
// A default route through a non-tunnel interface whose link is up exists.
bool physicalNetworkAvailable(TunnelContext& ctx);
// The interface of the first physical default route whose link is ready (the one the
// physical-network test accepts); 0 when there is none.
uint32_t PhysicalNetworkInterfaceIndex(TunnelContext& ctx);
bool hasPhysicalDefaultRoute(TunnelContext& ctx, const std::vector<defaultRoute>& routes);
bool hasStaleDefaultRoute(TunnelContext& ctx, const std::vector<defaultRoute>& routes);
uint32_t defaultRouteEgressInterfaceIndex(TunnelContext& ctx, const defaultRoute& route);
bool defaultRouteInterfaceLinkReady(TunnelContext& ctx, const defaultRoute& route);
// Logs the stale-route line at most every 30 s.
void maybeLogStaleDefaultRoute(TunnelContext& ctx);

// Rebuilds the cache, deletes every foreign default route and logs what it did.
void cleanForeignDefaultRoutes(TunnelContext& ctx);
bool deleteForeignTunnelDefault(TunnelContext& ctx, const defaultRoute& route);
bool deleteWindowsForeignTunnelDefault(TunnelContext& ctx, const defaultRoute& route);

}  // namespace vexa::helper::tunnel
