#include "helper/tunnel/decisions/default_routes.h"

#include "helper/tunnel/decisions/adapter_config.h"
#include "helper/tunnel/decisions/net_errors.h"
#include "helper/tunnel/decisions/tun_log.h"

namespace helper::tunnel {

namespace {

bool RowIsFamily(const RouteRow& row, Family family, IpAddress* destination) {
  auto dest = IpAddress::Parse(row.destination);
  if (!dest) return false;
  const bool v4 = row.destination.find(':') == std::string::npos;
  if (v4 != (family == Family::kIPv4)) return false;
  *destination = *dest;
  return true;
}

vexa::Status DeleteDefaultRoute(RouteTable& routes, Family family, int64_t ifIndex,
                                const std::string& gateway, uint32_t metric) {
  auto table = routes.List(family);
  if (!table) return table.error();
  std::optional<IpAddress> filter;
  const bool filterWanted = family == Family::kIPv6 ? !gateway.empty() : !gateway.empty() && gateway != "0.0.0.0";
  if (filterWanted) filter = IpAddress::Parse(gateway);
  // A route that matched but could not be deleted is reported as that failure, not as
  // "not found": callers treat not-found as "already gone".
  std::optional<vexa::Error> lastFailure;
  for (const auto& row : *table) {
    if (!matchesDefaultRouteDelete(row, family, ifIndex, metric, filter)) continue;
    auto st = routes.Delete(row);
    if (st) return vexa::Status::Ok();
    if (!IsNotFound(st.error())) lastFailure = st.error();
  }
  if (lastFailure) return *lastFailure;
  return vexa::Error{"no matching default route", kErrorNotFound};
}

}  // namespace

bool isDefaultRouteRow(const RouteRow& row, Family family) {
  IpAddress dest;
  if (!RowIsFamily(row, family, &dest)) return false;
  return dest.IsUnspecified() && row.prefixLength == 0;
}

bool matchesDefaultRouteDelete(const RouteRow& row, Family family, int64_t ifIndex, uint32_t metric,
                               const std::optional<IpAddress>& gateway) {
  if (!isDefaultRouteRow(row, family)) return false;
  if (ifIndex > 0 && static_cast<uint32_t>(ifIndex) != row.ifIndex) return false;
  if (metric != 0 && metric != row.metric) return false;
  if (gateway) {
    auto hop = IpAddress::Parse(row.nextHop);
    if (!hop || !(*hop == *gateway)) return false;
  }
  return true;
}

vexa::Result<std::vector<defaultRoute>> winGetDefaultRoutes(TunnelContext& ctx) {
  auto table = ctx.routes.List(Family::kIPv4);
  if (!table) return table.error();
  std::vector<defaultRoute> out;
  for (const auto& row : *table) {
    if (!isDefaultRouteRow(row, Family::kIPv4)) continue;
    auto hop = IpAddress::Parse(row.nextHop);
    if (!hop) continue;  // the next hop is no socket address
    defaultRoute r;
    r.gateway = hop->ToString();
    r.dev = winInterfaceAlias(ctx.ifaces, row.ifIndex);
    r.metric = row.metric;
    r.bindIP = winInterfacePrimaryIPv4(ctx.ifaces, row.ifIndex);
    r.ifIndex = row.ifIndex;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<defaultRoute> listWindowsDefaultRoutes(TunnelContext& ctx) {
  auto routes = winGetDefaultRoutes(ctx);
  if (!routes) {
    TunLogf("list windows default routes failed: %s", routes.error().message.c_str());
    return {};
  }
  return std::move(*routes);
}

vexa::Status winAddRoute(RouteTable& routes, const std::string& network, const std::string& mask,
                         const std::string& gateway, uint32_t ifIndex, uint32_t metric) {
  auto net = IpAddress::Parse(network);
  auto gw = IpAddress::Parse(gateway);
  if (!net || !gw) return vexa::Error{"invalid route network=" + network + " gateway=" + gateway};
  auto prefix = winMaskToPrefix(mask);
  if (!prefix) return prefix.error();
  RouteRow row;
  row.ifIndex = ifIndex;
  row.destination = net->ToString();
  row.prefixLength = *prefix;
  row.nextHop = gw->ToString();
  row.metric = metric;
  row.protocol = kRouteProtocolNetMgmt;
  return routes.Add(row);
}

vexa::Status winAddRouteV6(RouteTable& routes, const std::string& prefixCidr, const std::string& gateway,
                           uint32_t ifIndex, uint32_t metric) {
  auto prefix = ParseCidr(prefixCidr);
  if (!prefix) return vexa::Error{"invalid CIDR address: " + prefixCidr};
  auto gw = IpAddress::Parse(gateway);
  if (!gw) return vexa::Error{"invalid gateway " + gateway};
  RouteRow row;
  row.ifIndex = ifIndex;
  row.destination = prefix->address.ToString();
  row.prefixLength = prefix->length;
  row.nextHop = gw->ToString();
  row.metric = metric;
  row.protocol = kRouteProtocolNetMgmt;
  return routes.Add(row);
}

vexa::Status winDeleteDefaultRoute(RouteTable& routes, int64_t ifIndex, const std::string& gateway,
                                   uint32_t metric) {
  return DeleteDefaultRoute(routes, Family::kIPv4, ifIndex, gateway, metric);
}

vexa::Status winDeleteDefaultRouteV6(RouteTable& routes, int64_t ifIndex, const std::string& gateway,
                                     uint32_t metric) {
  return DeleteDefaultRoute(routes, Family::kIPv6, ifIndex, gateway, metric);
}

uint32_t tunInterfaceIndex(TunnelContext& ctx) {
  std::string name = ctx.engineDeviceName();
  if (name.empty()) name = ctx.settings.baseDeviceName;
  auto iface = ctx.ifaces.LookupByName(ctx.ifaces.SystemName(name));
  if (!iface) {
    TunLogf("lookup interface %s: %s", name.c_str(), iface.error().message.c_str());
    return 0;
  }
  return iface->index;
}

vexa::Status applyWindowsSplitRoutes(TunnelContext& ctx) {
  const uint32_t index = tunInterfaceIndex(ctx);
  int failures = 0;
  if (auto st = winAddRoute(ctx.routes, "0.0.0.0", "0.0.0.0", ctx.tunIPv4, index, kTunRouteMetric);
      !st && !IsAlreadyExists(st.error())) {
    TunLogf("route add 0.0.0.0/0 via %s failed: %s", ctx.tunIPv4.c_str(), st.error().message.c_str());
    ++failures;
  }
  if (auto st = winAddRouteV6(ctx.routes, "::/0", ctx.tunIPv6, index, kTunRouteMetric);
      !st && !IsAlreadyExists(st.error())) {
    TunLogf("route add ::/0 via %s failed: %s", ctx.tunIPv6.c_str(), st.error().message.c_str());
    ++failures;
  }
  if (failures > 0) return vexa::Error{std::to_string(failures) + " default route(s) failed"};
  TunLogf("windows default routes: 0.0.0.0/0 + ::/0 via %s if=%u", ctx.tunIPv4.c_str(), index);
  return vexa::Status::Ok();
}

vexa::Status removeWindowsSplitRoutes(TunnelContext& ctx) {
  const uint32_t index = tunInterfaceIndex(ctx);
  if (index == 0) return vexa::Error{"TUN interface not found"};
  if (auto st = winDeleteDefaultRoute(ctx.routes, index, ctx.tunIPv4, kTunRouteMetric);
      !st && !IsNotFound(st.error()))
    TunLogf("route delete 0.0.0.0/0 on if %u via %s: %s", index, ctx.tunIPv4.c_str(), st.error().message.c_str());
  if (auto st = winDeleteDefaultRouteV6(ctx.routes, index, ctx.tunIPv6, kTunRouteMetric);
      !st && !IsNotFound(st.error()))
    TunLogf("route delete ::/0 on if %u via %s: %s", index, ctx.tunIPv6.c_str(), st.error().message.c_str());
  return vexa::Status::Ok();
}

}  // namespace helper::tunnel
