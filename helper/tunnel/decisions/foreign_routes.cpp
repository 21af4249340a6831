/*
 * Applies the pure route rules to live state read through the TunnelContext.
 * loadWindowsTunnelAdapters builds the tunnel snapshot held in ctx.currentWindowsTunnels, route
 * listings are judged against it, and deletions go through ctx.routes. The physical-network test
 * and PhysicalNetworkInterfaceIndex build the snapshot only when none is held, while
 * cleanForeignDefaultRoutes always rebuilds it. ctx.lastStaleDefaultRouteWarn carries the
 * warning's rate limit across calls.
 */
#include "helper/tunnel/decisions/foreign_routes.h"

#include "common/text.h"
#include "helper/tunnel/decisions/adapter_config.h"
#include "helper/tunnel/decisions/default_routes.h"
#include "helper/tunnel/decisions/tun_log.h"

namespace vexa::helper::tunnel {

namespace {
// The system's spelling of the engine's device name (what aliases and route devs show).
std::string SystemDeviceName(TunnelContext& ctx) { return ctx.ifaces.SystemName(ctx.EngineDeviceName()); }

// The pointer is into ctx and changes when the snapshot is reassigned, so callers fetch it afresh
// each time.
const WindowsTunnelCache* Cache(const TunnelContext& ctx) {
  return ctx.currentWindowsTunnels ? &*ctx.currentWindowsTunnels : nullptr;
}
}  // namespace

WindowsTunnelCache loadWindowsTunnelAdapters(TunnelContext& ctx) {
  WindowsTunnelCache cache;
  for (const auto& adapter : winListTunnelAdapters(ctx.ifaces)) {
    // An adapter without an alias is not recorded at all, so its routes can be recognised as
    // tunnel routes only by name.
    if (adapter.Alias.empty()) continue;
    cache.indexes.insert(adapter.Index);
    cache.names.insert(vexa::text::LowerAscii(adapter.Alias));
    cache.indexAlias[adapter.Index] = adapter.Alias;
    // Only the first IPv4 address is mapped; a tunnel's other addresses are not recognised as bind
    // addresses.
    if (!adapter.IPv4.empty()) cache.ipAlias[adapter.IPv4.front()] = adapter.Alias;
  }
  return cache;
}

uint32_t defaultRouteEgressInterfaceIndex(TunnelContext& ctx, const defaultRoute& route) {
  // A positive row index wins; otherwise the dev name is resolved, and 0 means the interface
  // cannot be identified.
  if (route.ifIndex > 0) return route.ifIndex;
  if (route.dev.empty()) return 0;
  auto iface = ctx.ifaces.LookupByName(route.dev);
  return iface ? iface->index : 0;
}

bool defaultRouteInterfaceLinkReady(TunnelContext& ctx, const defaultRoute& route) {
  const uint32_t index = defaultRouteEgressInterfaceIndex(ctx, route);
  if (index == 0) return false;
  auto row = ctx.ifaces.GetIfEntry(index);
  // The operational status must be up; any media state other than disconnected counts as
  // connected.
  return row && row->oper_status == kIfOperStatusUp && row->media_connect_state != kMediaConnectStateDisconnected;
}

namespace {
const defaultRoute* FirstPhysicalDefaultRoute(TunnelContext& ctx, const std::vector<defaultRoute>& routes) {
  for (const auto& r : routes)
    if (isPhysicalDefaultRouteCandidate(Cache(ctx), r) && defaultRouteInterfaceLinkReady(ctx, r)) return &r;
  return nullptr;
}
}  // namespace

bool hasPhysicalDefaultRoute(TunnelContext& ctx, const std::vector<defaultRoute>& routes) {
  return FirstPhysicalDefaultRoute(ctx, routes) != nullptr;
}

uint32_t PhysicalNetworkInterfaceIndex(TunnelContext& ctx) {
  // An existing snapshot is reused even if the adapters have changed since it was built.
  if (!ctx.currentWindowsTunnels) ctx.currentWindowsTunnels = loadWindowsTunnelAdapters(ctx);
  const auto routes = listWindowsDefaultRoutes(ctx);
  const defaultRoute* physical = FirstPhysicalDefaultRoute(ctx, routes);
  return physical ? defaultRouteEgressInterfaceIndex(ctx, *physical) : 0;
}

bool hasStaleDefaultRoute(TunnelContext& ctx, const std::vector<defaultRoute>& routes) {
  for (const auto& r : routes)
    if (isPhysicalDefaultRouteCandidate(Cache(ctx), r) && !defaultRouteInterfaceLinkReady(ctx, r)) return true;
  return false;
}

void maybeLogStaleDefaultRoute(TunnelContext& ctx) {
  const auto now = ctx.clock.Now();
  // With no earlier warning the first call always logs; later calls log only once 30 s have
  // passed.
  if (ctx.lastStaleDefaultRouteWarn && now - *ctx.lastStaleDefaultRouteWarn < kStaleDefaultRouteWarnInterval) return;
  ctx.lastStaleDefaultRouteWarn = now;
  TunLogf("default route present but egress interface link down (Wi-Fi signal lost?), deferring TUN");
}

bool physicalNetworkAvailable(TunnelContext& ctx) {
  if (!ctx.currentWindowsTunnels) ctx.currentWindowsTunnels = loadWindowsTunnelAdapters(ctx);
  const auto routes = listWindowsDefaultRoutes(ctx);
  if (hasPhysicalDefaultRoute(ctx, routes)) return true;
  if (hasStaleDefaultRoute(ctx, routes)) maybeLogStaleDefaultRoute(ctx);
  return false;
}

bool deleteWindowsForeignTunnelDefault(TunnelContext& ctx, const defaultRoute& route) {
  // Metric 0 accepts any metric.
  for (const auto& attempt : ForeignDeleteAttempts(route, defaultRouteEgressInterfaceIndex(ctx, route)))
    if (winDeleteDefaultRoute(ctx.routes, attempt.ifIndex, attempt.gateway, 0)) return true;
  // Also reached when no attempt exists because the route's interface is unknown.
  TunLogf("failed to delete foreign default route via %s (dev %s if %u metric %u)", route.gateway.c_str(),
          route.dev.c_str(), route.ifIndex, route.metric);
  return false;
}

bool deleteForeignTunnelDefault(TunnelContext& ctx, const defaultRoute& route) {
  if (!shouldDeleteForeignDefault(Cache(ctx), route, ctx.tunIPv4, SystemDeviceName(ctx))) return false;
  return deleteWindowsForeignTunnelDefault(ctx, route);
}

void cleanForeignDefaultRoutes(TunnelContext& ctx) {
  ctx.currentWindowsTunnels = loadWindowsTunnelAdapters(ctx);
  const auto routes = listWindowsDefaultRoutes(ctx);
  if (!routes.empty()) TunLogf("windows default routes before cleanup: %s", FormatDefaultRoutes(routes).c_str());
  // Taken before any deletion, so the re-listing at the end can tell whether the clean-up removed
  // the physical route.
  const bool had_physical = hasPhysicalDefaultRoute(ctx, routes);
  const std::string device = SystemDeviceName(ctx);
  for (const auto& r : routes) {
    if (!shouldDeleteForeignDefault(Cache(ctx), r, ctx.tunIPv4, device)) continue;
    if (deleteForeignTunnelDefault(ctx, r))
      TunLogf("removed foreign default route 0.0.0.0/0 via %s (dev %s if %u)", r.gateway.c_str(), r.dev.c_str(),
              r.ifIndex);
  }
  if (had_physical && !hasPhysicalDefaultRoute(ctx, listWindowsDefaultRoutes(ctx)))
    TunLogf("warning: physical default route missing after foreign default cleanup");
}

}  // namespace vexa::helper::tunnel
