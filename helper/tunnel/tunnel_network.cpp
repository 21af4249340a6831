#include "helper/tunnel/tunnel_network.h"

#include "helper/buildconfig/buildconfig.h"

namespace helper::tunnel {

TunnelSettings BuildTunnelSettings() {
  TunnelSettings s;
  s.tunIPv4Prefix = buildconfig::TunIPv4Prefix();
  s.fallbackIPv4 = buildconfig::WindowsTunIPv4;
  s.baseDeviceName = buildconfig::WindowsTunDeviceName;
  return s;
}

TunnelNetwork::TunnelNetwork(std::function<std::string()> engineDeviceName)
    : TunnelNetwork(MakeSystemBindings(), BuildTunnelSettings(), std::move(engineDeviceName),
                    [] { return std::chrono::steady_clock::now(); }) {}

TunnelNetwork::TunnelNetwork(SystemBindings bindings, TunnelSettings settings,
                             std::function<std::string()> engineDeviceName, SteadyClock clock)
    : bindings_(std::move(bindings)),
      context_(std::make_unique<TunnelContext>(*bindings_.interfaces, *bindings_.routes, std::move(settings),
                                               std::move(engineDeviceName), std::move(clock))) {}

void TunnelNetwork::cleanNetworkProfiles() {
  if (bindings_.profiles) cleanWindowsNetworkProfiles(*bindings_.profiles, context_->settings.baseDeviceName);
}

}  // namespace helper::tunnel
