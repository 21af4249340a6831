#include "helper/tunnel/lifecycle/tunnel_network.h"

#include <cstdlib>

#include "helper/buildconfig/buildconfig.h"
#include "helper/runtime_files/data_dir_accessors.h"
#include "helper/logging/log.h"
#include "helper/tunnel/decisions/adapter_config.h"
#include "helper/tunnel/decisions/tun_addresses.h"

namespace helper::tunnel {

TunnelSettings BuildTunnelSettings() {
  TunnelSettings s;
  s.tunIPv4Prefix = buildconfig::TunIPv4Prefix();
  s.fallbackIPv4 = buildconfig::WindowsTunIPv4;
  s.baseDeviceName = buildconfig::WindowsTunDeviceName;
  return s;
}

TunnelNetwork::TunnelNetwork(std::function<std::string()> engineDeviceName, Clock& clock)
    : TunnelNetwork(MakeSystemBindings(), BuildTunnelSettings(), std::move(engineDeviceName), clock) {}

TunnelNetwork::TunnelNetwork(SystemBindings bindings, TunnelSettings settings,
                             std::function<std::string()> engineDeviceName, Clock& clock)
    : bindings_(std::move(bindings)),
      context_(std::make_unique<TunnelContext>(*bindings_.interfaces, *bindings_.routes, std::move(settings),
                                               std::move(engineDeviceName), clock)) {}

void TunnelNetwork::CleanNetworkProfiles() {
  if (bindings_.profiles) cleanWindowsNetworkProfiles(*bindings_.profiles, context_->settings.baseDeviceName);
}

void TunnelNetwork::PickTUNAddresses() { pickTUNAddresses(*context_); }

vexa::Status TunnelNetwork::ConfigureTUNInterface(const std::string& adapterName, const std::string& ipv4,
                                                  const std::string& ipv4Mask, const std::string& ipv6,
                                                  uint32_t mtu) {
  return winConfigureTUNInterface(interfaces(), adapterName, ipv4, ipv4Mask, ipv6, mtu);
}

std::optional<InterfaceState> TunnelNetwork::LookupInterface(const std::string& adapterName) {
  auto iface = interfaces().LookupByName(interfaces().SystemName(adapterName));
  if (!iface) return std::nullopt;
  InterfaceState state;
  state.up = iface->up;
  for (const auto& address : iface->addresses) state.addresses.push_back(address.ip);
  return state;
}

std::string TunnelNetwork::Getenv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? value : "";
}

void TunnelNetwork::Log(const std::string& line) { helper::Logf("%s%s", helper::kTunnelTag, line.c_str()); }

}  // namespace helper::tunnel
