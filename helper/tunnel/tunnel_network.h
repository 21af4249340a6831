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
#include <optional>
#include <utility>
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

  // What the engine lifecycle needs, in one place. The picked pair is also kept in the
  // context, where the routes and the foreign-route clean-up read it.
  std::pair<std::string, std::string> pickAddresses();
  vexa::Status configureInterface(const std::string& adapterName, const std::string& ipv4,
                                  const std::string& ipv4Mask, const std::string& ipv6, uint32_t mtu);
  // The interface an adapter of this name shows up as (its system name), with its state
  // and addresses; nullopt when there is none.
  std::optional<NetInterface> lookupAdapterInterface(const std::string& adapterName);
  // The tunnel driver's LUID of an adapter of this name (nullopt when none or 0).
  std::optional<uint64_t> adapterLuid(const std::string& adapterName);

 private:
  SystemBindings bindings_;
  std::unique_ptr<TunnelContext> context_;
};

}  // namespace helper::tunnel
