#include "helper/tunnel/lifecycle/tunnel_network.h"

#include <cstdlib>

#include "helper/buildconfig/buildconfig.h"
#include "helper/runtime_files/data_dir_accessors.h"
#include "helper/logging/log.h"
#include "common/text.h"
#include "helper/tunnel/decisions/adapter_config.h"
#include "helper/tunnel/decisions/foreign_routes.h"
#include "helper/tunnel/decisions/tun_addresses.h"

namespace vexa::helper::tunnel {

TunnelSettings BuildTunnelSettings() {
  TunnelSettings s;
  s.tunIPv4Prefix = runtime_files::TunIPv4Prefix();
  s.fallbackIPv4 = buildconfig::WindowsTunIPv4;
  s.baseDeviceName = buildconfig::WindowsTunDeviceName;
  s.tunDnsUpstream = buildconfig::TunDnsUpstream;
  return s;
}

TunnelNetwork::TunnelNetwork(SystemBindings bindings, TunnelSettings settings,
                             std::function<std::string()> engineDeviceName, std::function<bool()> dnsWanted,
                             Clock& clock)
    : bindings_(std::move(bindings)),
      context_(std::make_unique<TunnelContext>(*bindings_.interfaces, *bindings_.routes, std::move(settings),
                                               std::move(engineDeviceName), clock)),
      dnsWanted_(std::move(dnsWanted)) {}

void TunnelNetwork::CleanNetworkProfiles() {
  if (bindings_.profiles) cleanWindowsNetworkProfiles(*bindings_.profiles, context_->settings.baseDeviceName);
}

void TunnelNetwork::PickTUNAddresses() { pickTUNAddresses(*context_); }

vexa::Status TunnelNetwork::ConfigureTUNInterface(const std::string& adapterName, const std::string& ipv4,
                                                  const std::string& ipv4Mask, const std::string& ipv6, uint32_t mtu) {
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

void TunnelNetwork::Log(const std::string& line) { vexa::helper::Logf("%s%s", vexa::helper::kTunnelTag, line.c_str()); }

std::string TunnelNetwork::InterfaceGuid(uint64_t luid) {
  return bindings_.adapterKeys ? bindings_.adapterKeys->InterfaceGuid(luid) : std::string();
}

void TunnelNetwork::ForgetAdapter(const std::string& guid) {
  if (!bindings_.adapterKeys) return;
  if (vexa::Status deleted = bindings_.adapterKeys->DeleteInterfaceKeys(guid); !deleted)
    Log("TUN interface keys of removed adapter " + guid + " left: " + deleted.error().message);
}

vexa::engine::DnsSettings TunnelNetwork::EngineDnsSettings() {
  vexa::engine::DnsSettings dns;
  if (!dnsWanted_() || !bindings_.dns) return dns;
  auto listed = interfaces().List();
  const std::vector<NetInterface> all = listed ? std::move(*listed) : std::vector<NetInterface>{};
  const TunnelDnsAddresses at = tunnelDnsAddresses(context_->tunIPv4, context_->tunIPv6, all);
  if (at.ipv4.empty() && at.ipv6.empty()) {
    Log("TUN DNS: no free address next to " + context_->tunIPv4 + " / " + context_->tunIPv6 +
        ", the tunnel leaves DNS alone");
    return dns;
  }
  if (!dnsMapping_) dnsMapping_ = vexa::engine::MakeDnsMapping(dns);
  dns.enabled = true;
  dns.tunnel_ipv4 = at.ipv4;
  dns.tunnel_ipv6 = at.ipv6;
  LocalDns local = PhysicalDns(dns);
  dns.local_interface = local.interfaceIndex;
  dns.local_resolvers = std::move(local.resolvers);
  dns.upstream = std::string(vexa::text::TrimSpace(context_->settings.tunDnsUpstream));
  dns.mapping = dnsMapping_;
  return dns;
}

TunnelNetwork::LocalDns TunnelNetwork::PhysicalDns(const vexa::engine::DnsSettings& tunnelDns) {
  LocalDns local;
  if (!bindings_.dns) return local;
  local.interfaceIndex = physicalNetworkInterfaceIndex(*context_);
  local.resolvers = bindings_.dns->PhysicalResolvers(local.interfaceIndex);
  // The tunnel's own addresses never serve as the physical network's resolvers.
  std::erase_if(local.resolvers,
                [&](const std::string& r) { return r == tunnelDns.tunnel_ipv4 || r == tunnelDns.tunnel_ipv6; });
  return local;
}

namespace {

vexa::Result<DnsGuardPlan> guardPlan(NetInterfaces& interfaces, const std::string& adapterName,
                                     const vexa::engine::DnsSettings& dns) {
  DnsGuardPlan plan;
  plan.adapterName = interfaces.SystemName(adapterName);
  auto iface = interfaces.LookupByName(plan.adapterName);
  if (!iface) return iface.error().Wrap("dns: lookup " + plan.adapterName);
  plan.interfaceIndex = iface->index;
  plan.luid = iface->luid;
  if (!dns.tunnel_ipv4.empty()) plan.servers.push_back(dns.tunnel_ipv4);
  if (!dns.tunnel_ipv6.empty()) plan.servers.push_back(dns.tunnel_ipv6);
  return plan;
}

}  // namespace

vexa::Status TunnelNetwork::SetDnsServers(const std::string& adapterName, const vexa::engine::DnsSettings& dns) {
  if (!bindings_.dns) return vexa::Error{"dns: not available on this system"};
  auto plan = guardPlan(interfaces(), adapterName, dns);
  if (!plan) return plan.error();
  return bindings_.dns->SetServers(*plan);
}

vexa::Status TunnelNetwork::BlockDns(const std::string& adapterName, const vexa::engine::DnsSettings& dns) {
  if (!bindings_.dns) return vexa::Error{"dns: not available on this system"};
  auto plan = guardPlan(interfaces(), adapterName, dns);
  if (!plan) return plan.error();
  return bindings_.dns->Block(*plan);
}

vexa::Status TunnelNetwork::RemoveDnsGuard() {
  if (!bindings_.dns) return vexa::Status::Ok();
  return bindings_.dns->Remove();
}

vexa::Status TunnelNetwork::FlushResolverCache() {
  if (!bindings_.dns) return vexa::Status::Ok();
  return bindings_.dns->FlushResolverCache();
}

}  // namespace vexa::helper::tunnel
