#pragma once
// The state that address selection, adapter configuration, the default routes and the
// foreign-route clean-up share, with the seams they work through. One instance lives for
// the whole service, owned by the supervisor's wiring; it is used only on the supervisor's
// thread while it holds its state lock, so it has no lock of its own.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "helper/time/clock.h"
#include "helper/tunnel/decisions/foreign_route_rules.h"
#include "helper/tunnel/decisions/net_interfaces.h"
#include "helper/tunnel/decisions/route_table.h"

namespace vexa::helper::tunnel {

struct TunnelSettings {
  std::string tun_ipv4_prefix = "172.31";    // TunIPv4Prefix(): first two dotted parts
  std::string fallback_ipv4 = "172.31.0.1";  // WindowsTunIPv4
  std::string base_device_name = "Vexa";     // WindowsTunDeviceName
  std::string tun_dns_upstream;              // TunDnsUpstream ("" = none)
};

struct TunnelContext {
  TunnelContext(NetInterfaces& i, RouteTable& r, TunnelSettings s, std::function<std::string()> engine_device_name,
                Clock& c)
      : ifaces(i), routes(r), settings(std::move(s)), device_name(std::move(engine_device_name)), clock(c) {}

  NetInterfaces& ifaces;
  RouteTable& routes;
  TunnelSettings settings;
  std::function<std::string()> device_name;  // the engine's current device name ("" before the first attempt)
  Clock& clock;

  // Picked by pickTUNAddresses(); empty until the first pick, kept after the engine stops.
  // The one copy: the engine lifecycle reads them through its host (TunnelNetwork).
  std::string tunIPv4;
  std::string tunIPv6;

  // currentWindowsTunnels: absent until the first physical-network check or clean-up.
  std::optional<WindowsTunnelCache> currentWindowsTunnels;
  std::optional<Clock::time_point> lastStaleDefaultRouteWarn;

  std::string EngineDeviceName() const { return device_name ? device_name() : std::string(); }
};

}  // namespace vexa::helper::tunnel
