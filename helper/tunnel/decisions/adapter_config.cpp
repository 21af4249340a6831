/*
 * Adapter look-ups and tunnel adapter configuration built on NetInterfaces. Most look-ups list
 * every adapter through winEnumAdapters and scan the list, returning empty values on failure.
 * winResolveAdapter combines three strategies into a LUID and index pair. winConfigureTUNInterface
 * uses that pair to set the addresses, then the MTU and metric. Masks become prefix lengths
 * through LeadingOnes.
 */
#include "helper/tunnel/decisions/adapter_config.h"

#include "common/text.h"
#include "helper/tunnel/decisions/foreign_route_rules.h"
#include "helper/tunnel/decisions/host_address.h"
#include "helper/tunnel/decisions/net_errors.h"
#include "helper/tunnel/decisions/tun_addresses.h"
#include "helper/tunnel/decisions/tun_log.h"

namespace vexa::helper::tunnel {

namespace {

int LeadingOnes(const IpAddress& address) {
  int ones = 0;
  for (size_t i = 0; i < address.size(); ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      if (!(address.bytes[i] >> bit & 1)) return ones;
      ++ones;
    }
  }
  return ones;
}

}  // namespace

vexa::Result<std::vector<NetInterface>> winEnumAdapters(NetInterfaces& ifaces) { return ifaces.List(); }

std::string winAdapterPrimaryIPv4(const NetInterface& adapter) {
  for (const auto& a : adapter.addresses) {
    auto parsed = IpAddress::Parse(a.ip);
    // Unparsable entries are skipped. Unmapped turns an IPv4-mapped IPv6 address into its IPv4
    // form, and the first non-loopback IPv4 address wins.
    if (!parsed) continue;
    const IpAddress ip = parsed->Unmapped();
    if (!ip.v6 && !ip.IsLoopback()) return ip.ToString();
  }
  return {};
}

bool winIsTunnelAdapter(std::string_view lowered) {
  // The keywords are lower-case, so callers must lower-case the text first. "tun" and "tap" match
  // any text that contains them; "wintun" already matches through "tun".
  static constexpr std::string_view kKeywords[] = {"wintun", "tap-windows", "wireguard", "openvpn",
                                                   "tun",    "tap",         "nordlynx"};
  for (auto k : kKeywords)
    if (lowered.find(k) != std::string_view::npos) return true;
  return false;
}

std::vector<windowsAdapterInfo> TunnelAdaptersIn(const std::vector<NetInterface>& adapters) {
  std::vector<windowsAdapterInfo> out;
  for (const auto& a : adapters) {
    // Alias and description are joined by a space before lowering, so a keyword in either one
    // marks the adapter.
    if (!winIsTunnelAdapter(vexa::text::LowerAscii(a.alias + " " + a.description))) continue;
    windowsAdapterInfo info;
    info.Index = a.index;
    info.Alias = a.alias;
    info.Description = a.description;
    info.GUID = a.guid;
    info.LUID = a.luid;
    if (auto v4 = winAdapterPrimaryIPv4(a); !v4.empty()) info.IPv4.push_back(v4);
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<windowsAdapterInfo> winListTunnelAdapters(NetInterfaces& ifaces) {
  auto adapters = winEnumAdapters(ifaces);
  // A failed listing gives an empty result, the same as having no tunnel adapters.
  if (!adapters) return {};
  return TunnelAdaptersIn(*adapters);
}

std::string winInterfaceAlias(NetInterfaces& ifaces, uint32_t index) {
  auto row = ifaces.GetIfEntry(index);
  return row ? row->alias : std::string();
}

std::string winInterfacePrimaryIPv4(NetInterfaces& ifaces, uint32_t index) {
  auto adapters = winEnumAdapters(ifaces);
  if (!adapters) return {};
  for (const auto& a : *adapters)
    if (a.index == index) return winAdapterPrimaryIPv4(a);
  return {};
}

std::optional<uint64_t> winWintunAdapterLUID(NetInterfaces& ifaces, const std::string& name) {
  auto luid = ifaces.TunnelAdapterLuid(name);
  // A LUID of 0 counts as no adapter, so winResolveAdapter falls through to its other look-ups.
  if (!luid || *luid == 0) return std::nullopt;
  return luid;
}

std::optional<AdapterId> winAdapterByName(NetInterfaces& ifaces, const std::string& name) {
  auto adapters = winEnumAdapters(ifaces);
  if (!adapters) return std::nullopt;
  // The name is trimmed, mapped through SystemName, trimmed again and lowered. Aliases are lowered
  // too, so the first alias that is equal up to ASCII case matches.
  const std::string wanted =
      vexa::text::LowerAscii(vexa::text::TrimSpace(ifaces.SystemName(std::string(vexa::text::TrimSpace(name)))));
  for (const auto& a : *adapters)
    if (vexa::text::LowerAscii(a.alias) == wanted) return AdapterId{a.luid, a.index};
  return std::nullopt;
}

vexa::Result<uint64_t> winInterfaceLUID(NetInterfaces& ifaces, uint32_t index) { return ifaces.IndexToLuid(index); }

vexa::Result<AdapterId> winResolveAdapter(NetInterfaces& ifaces, const std::string& name) {
  if (auto luid = winWintunAdapterLUID(ifaces, name)) {
    auto iface = ifaces.LookupByName(ifaces.SystemName(name));
    // When found by the driver's LUID, the index comes from a name lookup. It is 0 when that
    // lookup fails, which later skips the MTU and metric step.
    return AdapterId{*luid, iface ? iface->index : 0};
  }
  if (auto by_name = winAdapterByName(ifaces, name)) return *by_name;
  auto iface = ifaces.LookupByName(ifaces.SystemName(name));
  if (!iface) return iface.error().Wrap("lookup interface " + name);
  auto luid = winInterfaceLUID(ifaces, iface->index);
  if (!luid) return luid.error();
  return AdapterId{*luid, iface->index};
}

vexa::Result<int> winMaskToPrefix(std::string_view mask) {
  auto ip = IpAddress::Parse(mask);
  if (!ip) return vexa::Error{"invalid mask " + std::string(mask)};
  // Leading one bits of the IPv4 form; a non-contiguous mask counts up to its first zero.
  return LeadingOnes(ip->Unmapped());
}

vexa::Status winConfigureTUNInterface(NetInterfaces& ifaces, const std::string& name, const std::string& ipv4,
                                      const std::string& ipv4_mask, const std::string& ipv6, uint32_t mtu) {
  auto adapter = winResolveAdapter(ifaces, name);
  if (!adapter) return adapter.error();
  // A resolved adapter with LUID 0 cannot take addresses yet, so the caller gets an error that
  // names it.
  if (adapter->luid == 0) return vexa::Error{"wintun adapter " + name + " has no LUID yet"};
  auto prefix = winMaskToPrefix(ipv4_mask);
  if (!prefix) return prefix.error();

  // An IPv4 address that already exists counts as done, so repeating the configuration does not
  // fail.
  if (auto st = ifaces.AddUnicastAddress(adapter->luid, adapter->index, ipv4, *prefix);
      !st && !IsAlreadyExists(st.error()))
    return st.error().Wrap("set ipv4 address");

  // The IPv6 address is re-created on every pass, so a stale one never lingers.
  (void)ifaces.DeleteUnicastAddress(adapter->luid, adapter->index, ipv6);
  if (auto st = ifaces.AddUnicastAddress(adapter->luid, adapter->index, ipv6, kTunIPv6PrefixLength);
      !st && !IsAlreadyExists(st.error()))
    return st.error().Wrap("set ipv6 address");

  if (adapter->index > 0) {
    // MTU and metric failures are only logged, so the function still returns Ok once both
    // addresses are in place.
    if (auto st = ifaces.SetMtuMetric(adapter->luid, adapter->index, Family::kIPv4, mtu, kTunInterfaceMetric); !st)
      TunLogf("set ipv4 mtu/metric on %s: %s", name.c_str(), st.error().message.c_str());
    if (auto st = ifaces.SetMtuMetric(adapter->luid, adapter->index, Family::kIPv6, mtu, kTunInterfaceMetric); !st)
      TunLogf("set ipv6 mtu/metric on %s: %s", name.c_str(), st.error().message.c_str());
  }
  return vexa::Status::Ok();
}

}  // namespace vexa::helper::tunnel
