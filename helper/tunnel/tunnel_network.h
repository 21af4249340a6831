#pragma once
// The service's tunnel networking assembled for the system it runs on: this system's
// bindings of the seams (IP Helper and the registry on Windows, rtnetlink on Linux), the
// shared context filled with the build settings, and the profile clean-up. One object
// per service process, created by the supervisor's wiring and used on its thread.
//
//   TunnelNetwork net([&] { return engine.deviceName(); });
//   pickTUNAddresses(net.context());
//   if (physicalNetworkAvailable(net.context())) ...
#include <functional>
#include <memory>
#include <string>

#include "helper/tunnel/net_interfaces.h"
#include "helper/tunnel/network_profiles.h"
#include "helper/tunnel/route_table.h"
#include "helper/tunnel/tunnel_context.h"

namespace helper::tunnel {

// This system's bindings; `profiles` is null where there is no profile store (Linux).
struct SystemBindings {
  std::unique_ptr<NetInterfaces> interfaces;
  std::unique_ptr<RouteTable> routes;
  std::unique_ptr<NetworkProfileStore> profiles;
};
SystemBindings MakeSystemBindings();

// The build settings (TunIPv4Prefix, WindowsTunIPv4, WindowsTunDeviceName).
TunnelSettings BuildTunnelSettings();

class TunnelNetwork {
 public:
  // `engineDeviceName` gives the engine's current device name ("" before the first attempt).
  explicit TunnelNetwork(std::function<std::string()> engineDeviceName);
  TunnelNetwork(SystemBindings bindings, TunnelSettings settings, std::function<std::string()> engineDeviceName,
                SteadyClock clock);
  TunnelNetwork(const TunnelNetwork&) = delete;
  TunnelNetwork& operator=(const TunnelNetwork&) = delete;

  TunnelContext& context() { return *context_; }
  NetInterfaces& interfaces() { return *bindings_.interfaces; }

  // Deletes the profiles that earlier adapters of the service left (nothing without a store).
  void cleanNetworkProfiles();

 private:
  SystemBindings bindings_;
  std::unique_ptr<TunnelContext> context_;
};

}  // namespace helper::tunnel
