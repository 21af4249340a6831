#pragma once
// The service's tunnel networking assembled for the system it runs on: this system's
// bindings of the seams (IP Helper and the registry on Windows, rtnetlink on Linux), the
// shared context filled with the build settings, and the profile clean-up. It is also
// the engine lifecycle's host: the addresses it picks stay in its context, where the
// routes and the foreign-route clean-up read them. One object per service process,
// created by SystemTunnel and used on the supervisor's thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "helper/time/clock.h"
#include "helper/tunnel/decisions/adapter_keys.h"
#include "helper/tunnel/lifecycle/engine_lifecycle_seams.h"
#include "helper/tunnel/decisions/net_interfaces.h"
#include "helper/tunnel/decisions/network_profiles.h"
#include "helper/tunnel/decisions/route_table.h"
#include "helper/tunnel/decisions/tunnel_context.h"
#include "helper/tunnel/decisions/tunnel_dns.h"

namespace vexa::helper::tunnel {

// This system's bindings; `profiles` and `adapter_keys` are null where the system keeps
// no such thing (Linux).
struct SystemBindings {
  std::unique_ptr<NetInterfaces> interfaces;
  std::unique_ptr<RouteTable> routes;
  std::unique_ptr<NetworkProfileStore> profiles;
  std::unique_ptr<DnsGuard> dns;  // null: DNS in the tunnel is not available
  std::unique_ptr<AdapterKeyStore> adapter_keys;
};
SystemBindings MakeSystemBindings();

// The build settings (TunIPv4Prefix, WindowsTunIPv4, WindowsTunDeviceName, TunDnsUpstream).
TunnelSettings BuildTunnelSettings();

class TunnelNetwork final : public TunHost {
 public:
  // `engine_device_name` gives the engine's current device name ("" before the first attempt);
  // `dns_wanted` the owner's decision whether the tunnel handles DNS (no "disabledTunDns").
  TunnelNetwork(SystemBindings bindings, TunnelSettings settings, std::function<std::string()> engine_device_name,
                std::function<bool()> dns_wanted, Clock& clock);
  TunnelNetwork(const TunnelNetwork&) = delete;
  TunnelNetwork& operator=(const TunnelNetwork&) = delete;

  TunnelContext& Context() { return *context_; }
  NetInterfaces& Interfaces() { return *bindings_.interfaces; }

  // The engine lifecycle's host.
  // Deletes the profiles that earlier adapters of the service left (nothing without a store).
  void CleanNetworkProfiles() override;
  void PickTUNAddresses() override;
  std::string tunIPv4() override { return context_->tunIPv4; }
  std::string tunIPv6() override { return context_->tunIPv6; }
  std::string WindowsTunDeviceName() override { return context_->settings.base_device_name; }
  vexa::Status ConfigureTUNInterface(const std::string& adapter_name, const std::string& ipv4,
                                     const std::string& ipv4_mask, const std::string& ipv6, uint32_t mtu) override;
  // The interface an adapter of this name shows up as (its system name).
  std::optional<InterfaceState> LookupInterface(const std::string& adapter_name) override;
  std::string Getenv(const std::string& name) override;
  void Log(const std::string& line) override;
  std::string InterfaceGuid(uint64_t luid) override;
  // Deletes the interface keys the system kept of a removed adapter (logged).
  void ForgetAdapter(const std::string& guid) override;

  // DNS in the tunnel. While DNS is wanted and with a DNS binding, the engine
  // answers DNS at the tunnel's resolver addresses (the next free ones after the pair
  // just picked), sends local names to the physical network's resolvers and other
  // questions to the upstream resolver; one name table serves every engine of the
  // process, so names handed out before an engine restart keep their addresses.
  vexa::engine::DnsSettings EngineDnsSettings() override;
  // The physical network's side of the tunnel's DNS as it is now: the interface the
  // physical-network test picks and its resolvers, without the addresses in `tunnel_dns`.
  struct LocalDns {
    uint32_t interface_index = 0;
    std::vector<std::string> resolvers;
    friend bool operator==(const LocalDns&, const LocalDns&) = default;
  };
  LocalDns PhysicalDns(const vexa::engine::DnsSettings& tunnel_dns);
  // Points the adapter `adapter_name` at `dns`'s addresses / blocks name lookups on every
  // other interface (the two halves of the DNS guard, DnsGuard).
  vexa::Status SetDnsServers(const std::string& adapter_name, const vexa::engine::DnsSettings& dns);
  vexa::Status BlockDns(const std::string& adapter_name, const vexa::engine::DnsSettings& dns);
  vexa::Status RemoveDnsGuard();
  vexa::Status FlushResolverCache();
  bool DnsServersSet() const { return bindings_.dns && bindings_.dns->ServersSet(); }
  bool DnsBlocked() const { return bindings_.dns && bindings_.dns->Blocked(); }
  bool DnsGuardApplied() const { return bindings_.dns && bindings_.dns->Applied(); }

 private:
  SystemBindings bindings_;
  std::unique_ptr<TunnelContext> context_;
  std::function<bool()> dns_wanted_;
  std::shared_ptr<vexa::engine::DnsMapping> dns_mapping_;  // created at the first engine with DNS
};

}  // namespace vexa::helper::tunnel
