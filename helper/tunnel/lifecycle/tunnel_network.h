#pragma once
// The service's tunnel networking assembled for the system it runs on: this system's
// bindings of the seams (IP Helper and the registry on Windows, rtnetlink on Linux), the
// shared context filled with the build settings, and the profile clean-up. It is also
// the engine lifecycle's host: the addresses it picks stay in its context, where the
// routes and the foreign-route clean-up read them. One object per service process,
// created by SystemTunnel and used on the supervisor's thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "helper/time/clock.h"
#include "helper/tunnel/lifecycle/engine_lifecycle_seams.h"
#include "helper/tunnel/decisions/net_interfaces.h"
#include "helper/tunnel/decisions/network_profiles.h"
#include "helper/tunnel/decisions/route_table.h"
#include "helper/tunnel/decisions/tunnel_context.h"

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

class TunnelNetwork final : public TunHost {
 public:
  // `engineDeviceName` gives the engine's current device name ("" before the first attempt).
  TunnelNetwork(std::function<std::string()> engineDeviceName, Clock& clock);
  TunnelNetwork(SystemBindings bindings, TunnelSettings settings, std::function<std::string()> engineDeviceName,
                Clock& clock);
  TunnelNetwork(const TunnelNetwork&) = delete;
  TunnelNetwork& operator=(const TunnelNetwork&) = delete;

  TunnelContext& context() { return *context_; }
  NetInterfaces& interfaces() { return *bindings_.interfaces; }

  // The engine lifecycle's host.
  // Deletes the profiles that earlier adapters of the service left (nothing without a store).
  void CleanNetworkProfiles() override;
  void PickTUNAddresses() override;
  std::string tunIPv4() override { return context_->tunIPv4; }
  std::string tunIPv6() override { return context_->tunIPv6; }
  std::string WindowsTunDeviceName() override { return context_->settings.baseDeviceName; }
  vexa::Status ConfigureTUNInterface(const std::string& adapterName, const std::string& ipv4,
                                     const std::string& ipv4Mask, const std::string& ipv6, uint32_t mtu) override;
  // The interface an adapter of this name shows up as (its system name).
  std::optional<InterfaceState> LookupInterface(const std::string& adapterName) override;
  std::string Getenv(const std::string& name) override;
  void Log(const std::string& line) override;

 private:
  SystemBindings bindings_;
  std::unique_ptr<TunnelContext> context_;
};

}  // namespace helper::tunnel
