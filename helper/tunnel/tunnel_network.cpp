/*
 * Assembles the tunnel networking object. The build settings, the system bindings and a clock feed
 * one TunnelContext, which the constructor creates once. The remaining methods forward to the
 * tunnel code's free functions, passing either that context or the interface binding. Because the
 * context is shared by reference through context(), the addresses written by pickAddresses stay
 * visible to every later reader of it.
 */
#include "helper/tunnel/tunnel_network.h"

#include "helper/buildconfig/buildconfig.h"
#include "helper/tunnel/adapter_config.h"
#include "helper/tunnel/tun_addresses.h"

namespace helper::tunnel {

// The IPv4 prefix comes from a build function, while the fallback address and base device name are
// build constants copied as they are.
TunnelSettings BuildTunnelSettings() {
  TunnelSettings s;
  s.tunIPv4Prefix = buildconfig::TunIPv4Prefix();
  s.fallbackIPv4 = buildconfig::WindowsTunIPv4;
  s.baseDeviceName = buildconfig::WindowsTunDeviceName;
  return s;
}

// The production path uses the real system bindings, the build settings and the steady clock. The
// second constructor takes each of these parts explicitly.
TunnelNetwork::TunnelNetwork(std::function<std::string()> engineDeviceName)
    : TunnelNetwork(MakeSystemBindings(), BuildTunnelSettings(), std::move(engineDeviceName),
                    [] { return std::chrono::steady_clock::now(); }) {}

// bindings_ is declared, and therefore initialised, before context_, so the dereferenced
// interfaces and routes already exist here. Both must be non-null; profiles may be null.
TunnelNetwork::TunnelNetwork(SystemBindings bindings, TunnelSettings settings,
                             std::function<std::string()> engineDeviceName, SteadyClock clock)
    : bindings_(std::move(bindings)),
      context_(std::make_unique<TunnelContext>(*bindings_.interfaces, *bindings_.routes, std::move(settings),
                                               std::move(engineDeviceName), std::move(clock))) {}

void TunnelNetwork::cleanNetworkProfiles() {
  // Skipped entirely when there is no profile store, so calling this on such a system is a no-op.
  if (bindings_.profiles) cleanWindowsNetworkProfiles(*bindings_.profiles, context_->settings.baseDeviceName);
}

std::pair<std::string, std::string> TunnelNetwork::pickAddresses() {
  // pickTUNAddresses writes the chosen pair into the context; the returned pair is a copy of those
  // fields.
  pickTUNAddresses(*context_);
  return {context_->tunIPv4, context_->tunIPv6};
}

vexa::Status TunnelNetwork::configureInterface(const std::string& adapterName, const std::string& ipv4,
                                               const std::string& ipv4Mask, const std::string& ipv6, uint32_t mtu) {
  return winConfigureTUNInterface(interfaces(), adapterName, ipv4, ipv4Mask, ipv6, mtu);
}

std::optional<NetInterface> TunnelNetwork::lookupAdapterInterface(const std::string& adapterName) {
  // The adapter name is first turned into the name the system shows, and the lookup runs on that
  // name.
  auto iface = interfaces().LookupByName(interfaces().SystemName(adapterName));
  if (!iface) return std::nullopt;
  return std::move(*iface);
}

std::optional<uint64_t> TunnelNetwork::adapterLuid(const std::string& adapterName) {
  return winWintunAdapterLUID(interfaces(), adapterName);
}

}  // namespace helper::tunnel
