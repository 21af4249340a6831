/*
 * Reads, adds and deletes routes through the RouteTable and NetInterfaces seams. IsDefaultRouteRow
 * recognises default-route rows, and MatchesDefaultRouteDelete filters them for deletion.
 * applyWindowsSplitRoutes adds default routes, and optionally mapping-range routes, towards the
 * tunnel adapter that TunInterface finds. removeWindowsSplitRoutes deletes them again by interface
 * index, gateway and metric, tolerating routes that are already gone.
 */
#include "helper/tunnel/decisions/default_routes.h"

#include "helper/tunnel/decisions/adapter_config.h"
#include "helper/tunnel/decisions/net_errors.h"
#include "helper/tunnel/decisions/tun_log.h"
#include "helper/tunnel/decisions/tunnel_dns.h"

namespace vexa::helper::tunnel {

namespace {

bool RowIsFamily(const RouteRow& row, Family family, IpAddress* destination) {
  auto dest = IpAddress::Parse(row.destination);
  if (!dest) return false;
  // The family follows the parsed form before unmapping, so an IPv4-mapped destination belongs to
  // the IPv6 table.
  if (dest->v6 != (family == Family::kIPv6)) return false;
  *destination = *dest;
  return true;
}

vexa::Status DeleteDefaultRoute(RouteTable& routes, Family family, int64_t ifIndex, const std::string& gateway,
                                uint32_t metric) {
  auto table = routes.List(family);
  if (!table) return table.error();
  std::optional<IpAddress> filter;
  const bool filter_wanted = family == Family::kIPv6 ? !gateway.empty() : !gateway.empty() && gateway != "0.0.0.0";
  if (filter_wanted) filter = IpAddress::Parse(gateway);
  // A route that matched but could not be deleted is reported as that failure, not as
  // "not found": callers treat not-found as "already gone".
  std::optional<vexa::Error> last_failure;
  for (const auto& row : *table) {
    if (!MatchesDefaultRouteDelete(row, family, ifIndex, metric, filter)) continue;
    auto st = routes.Delete(row);
    // Only the first row that deletes successfully is removed: with two matching defaults, one
    // call removes one of them. A not-found from Delete is skipped as a row that vanished in the
    // meantime.
    if (st) return vexa::Status::Ok();
    if (!IsNotFound(st.error())) last_failure = st.error();
  }
  if (last_failure) return *last_failure;
  return vexa::Error{"no matching default route", kErrorNotFound};
}

// Deletes the route to exactly `prefix` on `ifIndex` via `gateway`; not-found when none.
vexa::Status DeletePrefixRoute(RouteTable& routes, const IpPrefix& prefix, uint32_t ifIndex,
                               const std::string& gateway) {
  const Family family = prefix.address.v6 ? Family::kIPv6 : Family::kIPv4;
  auto table = routes.List(family);
  if (!table) return table.error();
  auto hop = IpAddress::Parse(gateway);
  for (const auto& row : *table) {
    auto dest = IpAddress::Parse(row.destination);
    auto row_hop = IpAddress::Parse(row.next_hop);
    if (!dest || !SameHost(*dest, prefix.address) || row.prefix_length != prefix.length || row.ifIndex != ifIndex)
      continue;
    // An unparsable gateway disables the next-hop check. The first row matching destination,
    // length and interface is deleted, and its result is returned without trying later rows.
    if (hop && !(row_hop && SameHost(*row_hop, *hop))) continue;
    return routes.Delete(row);
  }
  return vexa::Error{"no matching route", kErrorNotFound};
}

// The tunnel adapter as the system lists it (the engine's device name, else the base name).
vexa::Result<NetInterface> TunInterface(TunnelContext& ctx) {
  std::string name = ctx.EngineDeviceName();
  if (name.empty()) name = ctx.settings.base_device_name;
  auto iface = ctx.ifaces.LookupByName(ctx.ifaces.SystemName(name));
  if (!iface) return iface.error().Wrap("lookup interface " + name);
  return iface;
}

bool Carries(const NetInterface& iface, const std::string& ip) {
  auto want = IpAddress::Parse(ip);
  if (!want) return false;
  for (const auto& a : iface.addresses)
    if (auto have = IpAddress::Parse(a.ip); have && SameHost(*have, *want)) return true;
  return false;
}

}  // namespace

bool IsDefaultRouteRow(const RouteRow& row, Family family) {
  IpAddress dest;
  if (!RowIsFamily(row, family, &dest)) return false;
  return dest.Unmapped().IsUnspecified() && row.prefix_length == 0;
}

bool MatchesDefaultRouteDelete(const RouteRow& row, Family family, int64_t ifIndex, uint32_t metric,
                               const std::optional<IpAddress>& gateway) {
  if (!IsDefaultRouteRow(row, family)) return false;
  // An ifIndex of 0 or less and a metric of 0 act as wildcards, as does an absent gateway. So
  // MatchesDefaultRouteDelete(row, kIPv4, 0, 0, nullopt) accepts every IPv4 default row.
  if (ifIndex > 0 && static_cast<uint32_t>(ifIndex) != row.ifIndex) return false;
  if (metric != 0 && metric != row.metric) return false;
  if (gateway) {
    auto hop = IpAddress::Parse(row.next_hop);
    if (!hop || !SameHost(*hop, *gateway)) return false;
  }
  return true;
}

vexa::Result<std::vector<defaultRoute>> winGetDefaultRoutes(TunnelContext& ctx) {
  auto table = ctx.routes.List(Family::kIPv4);
  if (!table) return table.error();
  std::vector<defaultRoute> out;
  for (const auto& row : *table) {
    if (!IsDefaultRouteRow(row, Family::kIPv4)) continue;
    auto hop = IpAddress::Parse(row.next_hop);
    if (!hop) continue;  // the next hop is no socket address
    defaultRoute r;
    // The gateway is written in IPv4 form. dev and bindIP become "" when the interface cannot be
    // read, and each row lists the adapters again to find bindIP.
    r.gateway = hop->Unmapped().ToString();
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
  // Failures are logged and yield an empty list, the same as a table without default routes.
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
  // Both are IPv4 here: mapped forms are written as the IPv4 addresses they carry.
  row.destination = net->Unmapped().ToString();
  row.prefix_length = *prefix;
  row.next_hop = gw->Unmapped().ToString();
  row.metric = metric;
  row.protocol = kRouteProtocolNetMgmt;
  return routes.Add(row);
}

vexa::Status winAddRouteV6(RouteTable& routes, const std::string& prefix_cidr, const std::string& gateway,
                           uint32_t ifIndex, uint32_t metric) {
  // ParseCidr supplies the address and length together, so no mask is needed. The next hop is
  // unmapped as in winAddRoute.
  auto prefix = ParseCidr(prefix_cidr);
  if (!prefix) return vexa::Error{"invalid CIDR address: " + prefix_cidr};
  auto gw = IpAddress::Parse(gateway);
  if (!gw) return vexa::Error{"invalid gateway " + gateway};
  RouteRow row;
  row.ifIndex = ifIndex;
  row.destination = prefix->address.ToString();  // a mapped prefix stays IPv6
  row.prefix_length = prefix->length;
  row.next_hop = gw->Unmapped().ToString();
  row.metric = metric;
  row.protocol = kRouteProtocolNetMgmt;
  return routes.Add(row);
}

vexa::Status winDeleteDefaultRoute(RouteTable& routes, int64_t ifIndex, const std::string& gateway, uint32_t metric) {
  return DeleteDefaultRoute(routes, Family::kIPv4, ifIndex, gateway, metric);
}

vexa::Status winDeleteDefaultRouteV6(RouteTable& routes, int64_t ifIndex, const std::string& gateway, uint32_t metric) {
  return DeleteDefaultRoute(routes, Family::kIPv6, ifIndex, gateway, metric);
}

uint32_t tunInterfaceIndex(TunnelContext& ctx) {
  auto iface = TunInterface(ctx);
  // A failed lookup is logged and gives index 0, which callers treat as not found.
  if (!iface) {
    TunLogf("%s", iface.error().message.c_str());
    return 0;
  }
  return iface->index;
}

vexa::Status applyWindowsSplitRoutes(TunnelContext& ctx, bool mapping_ranges) {
  auto iface = TunInterface(ctx);
  if (!iface) TunLogf("%s", iface.error().message.c_str());
  // When the lookup fails, the routes are still attempted on index 0. no_ipv6 then stays false, so
  // IPv6 failures are counted.
  const uint32_t index = iface ? iface->index : 0;
  // Without an IPv6 address on the adapter the machine runs without IPv6: its routes
  // cannot go in, and the IPv4 tunnel does not need them.
  const bool no_ipv6 = iface && !Carries(*iface, ctx.tunIPv6);
  int default_failures = 0, mapping_failures = 0;
  auto judge = [&](vexa::Status st, const char* prefix, const std::string& gateway, bool v6, int& failures) {
    // An existing route counts as success. IPv6 failures on an adapter without an IPv6 address are
    // logged and skipped; every other failure is logged and counted.
    if (st || IsAlreadyExists(st.error())) return;
    if (v6 && no_ipv6) {
      TunLogf("route add %s via %s skipped: %s has no IPv6 address (IPv6 off?): %s", prefix, gateway.c_str(),
              iface->alias.c_str(), st.error().message.c_str());
      return;
    }
    TunLogf("route add %s via %s failed: %s", prefix, gateway.c_str(), st.error().message.c_str());
    ++failures;
  };
  judge(winAddRoute(ctx.routes, "0.0.0.0", "0.0.0.0", ctx.tunIPv4, index, kTunRouteMetric), "0.0.0.0/0", ctx.tunIPv4,
        false, default_failures);
  judge(winAddRouteV6(ctx.routes, "::/0", ctx.tunIPv6, index, kTunRouteMetric), "::/0", ctx.tunIPv6, true,
        default_failures);
  if (mapping_ranges) {
    // winAddRouteV6 takes any prefix in CIDR form, IPv4 ones included.
    judge(winAddRouteV6(ctx.routes, kMappingRangeIPv4, ctx.tunIPv4, index, kTunRouteMetric), kMappingRangeIPv4,
          ctx.tunIPv4, false, mapping_failures);
    judge(winAddRouteV6(ctx.routes, kMappingRangeIPv6, ctx.tunIPv6, index, kTunRouteMetric), kMappingRangeIPv6,
          ctx.tunIPv6, true, mapping_failures);
  }
  // Default-route failures are reported before mapping ones. If both default adds count as failed,
  // the error reads "2 default route(s) failed", even when mapping routes failed too.
  if (default_failures > 0) return vexa::Error{std::to_string(default_failures) + " default route(s) failed"};
  if (mapping_failures > 0) return vexa::Error{std::to_string(mapping_failures) + " mapping-range route(s) failed"};
  TunLogf("windows default routes: 0.0.0.0/0 + ::/0 via %s if=%u", ctx.tunIPv4.c_str(), index);
  return vexa::Status::Ok();
}

vexa::Status removeWindowsSplitRoutes(TunnelContext& ctx) {
  const uint32_t index = tunInterfaceIndex(ctx);
  // Without the adapter's index no route could be matched, so nothing is deleted.
  if (index == 0) return vexa::Error{"TUN interface not found"};
  // Not-found means the route is already gone and is not logged. Other failures are logged but do
  // not change the Ok result.
  if (auto st = winDeleteDefaultRoute(ctx.routes, index, ctx.tunIPv4, kTunRouteMetric); !st && !IsNotFound(st.error()))
    TunLogf("route delete 0.0.0.0/0 on if %u via %s: %s", index, ctx.tunIPv4.c_str(), st.error().message.c_str());
  if (auto st = winDeleteDefaultRouteV6(ctx.routes, index, ctx.tunIPv6, kTunRouteMetric);
      !st && !IsNotFound(st.error()))
    TunLogf("route delete ::/0 on if %u via %s: %s", index, ctx.tunIPv6.c_str(), st.error().message.c_str());
  for (auto [range, gateway] :
       {std::pair{kMappingRangeIPv4, &ctx.tunIPv4}, std::pair{kMappingRangeIPv6, &ctx.tunIPv6}}) {
    auto prefix = ParseCidr(range);
    // A range that does not parse is skipped, and the loop continues with the other range.
    if (!prefix) continue;
    if (auto st = DeletePrefixRoute(ctx.routes, *prefix, index, *gateway); !st && !IsNotFound(st.error()))
      TunLogf("route delete %s on if %u via %s: %s", range, index, gateway->c_str(), st.error().message.c_str());
  }
  return vexa::Status::Ok();
}

}  // namespace vexa::helper::tunnel
