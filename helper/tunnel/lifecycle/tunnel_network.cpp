/*
 * Implements the tunnel host on top of the system bindings. Lifecycle calls go either to the
 * shared TunnelContext or to a seam in SystemBindings. Each optional seam (profiles, adapter keys,
 * DNS guard) is checked for null, so a system without it does nothing or reports DNS as
 * unavailable. Engine DNS settings are built from the addresses that PickTUNAddresses left in the
 * context. Both halves of the DNS guard first resolve the adapter's system name to its index and
 * LUID.
 */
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

// The IPv4 prefix is read from the runtime files at each call; the other three values are build
// constants.
TunnelSettings BuildTunnelSettings() {
  TunnelSettings s;
  s.tun_ipv4_prefix = runtime_files::TunIPv4Prefix();
  s.fallback_ipv4 = buildconfig::WindowsTunIPv4;
  s.base_device_name = buildconfig::WindowsTunDeviceName;
  s.tun_dns_upstream = buildconfig::TunDnsUpstream;
  return s;
}

// The context borrows the interfaces and route table owned by bindings_. Declaration order builds
// bindings_ first and destroys it last, so those references stay valid.
TunnelNetwork::TunnelNetwork(SystemBindings bindings, TunnelSettings settings,
                             std::function<std::string()> engine_device_name, std::function<bool()> dns_wanted,
                             Clock& clock)
    : bindings_(std::move(bindings)),
      context_(std::make_unique<TunnelContext>(*bindings_.interfaces, *bindings_.routes, std::move(settings),
                                               std::move(engine_device_name), clock)),
      dns_wanted_(std::move(dns_wanted)) {}

void TunnelNetwork::CleanNetworkProfiles() {
  // Profiles are matched by the base device name from the settings, not by the engine's current
  // device name.
  if (bindings_.profiles) cleanWindowsNetworkProfiles(*bindings_.profiles, context_->settings.base_device_name);
}

void TunnelNetwork::PickTUNAddresses() { pickTUNAddresses(*context_); }

vexa::Status TunnelNetwork::ConfigureTUNInterface(const std::string& adapter_name, const std::string& ipv4,
                                                  const std::string& ipv4_mask, const std::string& ipv6, uint32_t mtu) {
  return winConfigureTUNInterface(Interfaces(), adapter_name, ipv4, ipv4_mask, ipv6, mtu);
}

std::optional<InterfaceState> TunnelNetwork::LookupInterface(const std::string& adapter_name) {
  // The adapter name is mapped to the system's name for it before the lookup. A failed lookup
  // yields nullopt rather than an error, and only each address's IP is kept.
  auto iface = Interfaces().LookupByName(Interfaces().SystemName(adapter_name));
  if (!iface) return std::nullopt;
  InterfaceState state;
  state.up = iface->up;
  for (const auto& address : iface->addresses) state.addresses.push_back(address.ip);
  return state;
}

std::string TunnelNetwork::Getenv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // An unset variable reads as the empty string, so it cannot be told apart from one that is set
  // but empty.
  return value ? value : "";
}

void TunnelNetwork::Log(const std::string& line) { vexa::helper::Logf("%s%s", vexa::helper::kTunnelTag, line.c_str()); }

std::string TunnelNetwork::InterfaceGuid(uint64_t luid) {
  return bindings_.adapter_keys ? bindings_.adapter_keys->InterfaceGuid(luid) : std::string();
}

void TunnelNetwork::ForgetAdapter(const std::string& guid) {
  if (!bindings_.adapter_keys) return;
  // A failed deletion is only logged; the caller receives no error.
  if (vexa::Status deleted = bindings_.adapter_keys->DeleteInterfaceKeys(guid); !deleted)
    Log("TUN interface keys of removed adapter " + guid + " left: " + deleted.error().message);
}

vexa::engine::DnsSettings TunnelNetwork::EngineDnsSettings() {
  vexa::engine::DnsSettings dns;
  // Settings stay default, with enabled left unset, when the owner does not want DNS or the system
  // has no DNS guard.
  if (!dns_wanted_() || !bindings_.dns) return dns;
  auto listed = Interfaces().List();
  // A failed interface listing is treated as an empty list.
  const std::vector<NetInterface> all = listed ? std::move(*listed) : std::vector<NetInterface>{};
  const TunnelDnsAddresses at = PickTunnelDnsAddresses(context_->tunIPv4, context_->tunIPv6, all);
  if (at.ipv4.empty() && at.ipv6.empty()) {
    Log("TUN DNS: no free address next to " + context_->tunIPv4 + " / " + context_->tunIPv6 +
        ", the tunnel leaves DNS alone");
    return dns;
  }
  // The mapping is created from the settings before they are filled in, and is then reused by
  // every later call.
  if (!dns_mapping_) dns_mapping_ = vexa::engine::MakeDnsMapping(dns);
  dns.enabled = true;
  dns.tunnel_ipv4 = at.ipv4;
  dns.tunnel_ipv6 = at.ipv6;
  // This must follow the tunnel address assignments, because PhysicalDns filters its resolvers
  // against them.
  LocalDns local = PhysicalDns(dns);
  dns.local_interface = local.interface_index;
  dns.local_resolvers = std::move(local.resolvers);
  // Surrounding whitespace is trimmed from the configured upstream, so an all-space value becomes
  // empty.
  dns.upstream = std::string(vexa::text::TrimSpace(context_->settings.tun_dns_upstream));
  dns.mapping = dns_mapping_;
  return dns;
}

TunnelNetwork::LocalDns TunnelNetwork::PhysicalDns(const vexa::engine::DnsSettings& tunnel_dns) {
  LocalDns local;
  if (!bindings_.dns) return local;
  // Resolvers are asked of the guard for the interface that the context's physical-network test
  // picks.
  local.interface_index = PhysicalNetworkInterfaceIndex(*context_);
  local.resolvers = bindings_.dns->PhysicalResolvers(local.interface_index);
  // The tunnel's own addresses never serve as the physical network's resolvers.
  std::erase_if(local.resolvers,
                [&](const std::string& r) { return r == tunnel_dns.tunnel_ipv4 || r == tunnel_dns.tunnel_ipv6; });
  return local;
}

namespace {

// Builds the plan shared by SetDnsServers and BlockDns, and wraps a lookup failure with the system
// name. Servers list IPv4 before IPv6 and skip empty addresses; for example, only tunnel_ipv4
// being set gives a single server.
vexa::Result<DnsGuardPlan> GuardPlan(NetInterfaces& interfaces, const std::string& adapter_name,
                                     const vexa::engine::DnsSettings& dns) {
  DnsGuardPlan plan;
  plan.adapter_name = interfaces.SystemName(adapter_name);
  auto iface = interfaces.LookupByName(plan.adapter_name);
  if (!iface) return iface.error().Wrap("dns: lookup " + plan.adapter_name);
  plan.interface_index = iface->index;
  plan.luid = iface->luid;
  if (!dns.tunnel_ipv4.empty()) plan.servers.push_back(dns.tunnel_ipv4);
  if (!dns.tunnel_ipv6.empty()) plan.servers.push_back(dns.tunnel_ipv6);
  return plan;
}

}  // namespace

vexa::Status TunnelNetwork::SetDnsServers(const std::string& adapter_name, const vexa::engine::DnsSettings& dns) {
  // Unlike removal and flushing, setting servers without a guard is an error.
  if (!bindings_.dns) return vexa::Error{"dns: not available on this system"};
  auto plan = GuardPlan(Interfaces(), adapter_name, dns);
  if (!plan) return plan.error();
  return bindings_.dns->SetServers(*plan);
}

vexa::Status TunnelNetwork::BlockDns(const std::string& adapter_name, const vexa::engine::DnsSettings& dns) {
  if (!bindings_.dns) return vexa::Error{"dns: not available on this system"};
  auto plan = GuardPlan(Interfaces(), adapter_name, dns);
  if (!plan) return plan.error();
  return bindings_.dns->Block(*plan);
}

vexa::Status TunnelNetwork::RemoveDnsGuard() {
  // Without a guard nothing was applied, so removal succeeds.
  if (!bindings_.dns) return vexa::Status::Ok();
  return bindings_.dns->Remove();
}

vexa::Status TunnelNetwork::FlushResolverCache() {
  if (!bindings_.dns) return vexa::Status::Ok();
  return bindings_.dns->FlushResolverCache();
}

}  // namespace vexa::helper::tunnel
