/*
 * Builds the Windows DNS block as a list of filter descriptions, and formats the adapter's DNS
 * server lists. For each of the two connect layers, nine filters are emitted in a fixed order:
 * permits at weight 15, blocks at weight 0. The conditions are built once and reused across
 * filters. The multicast filters carry one port condition per port. SplitAdapterDnsServers sorts
 * resolver text into comma-joined IPv4 and IPv6 lists.
 */
#include "helper/tunnel/decisions/wfp_dns_filters.h"

#include "helper/tunnel/decisions/host_address.h"
#include "helper/tunnel/decisions/tunnel_dns.h"

namespace vexa::helper::tunnel {
namespace {

// Only the order of the two weights matters: a permit at 15 is evaluated before any block at 0.
constexpr uint8_t kPermitWeight = 15;
constexpr uint8_t kBlockWeight = 0;

}  // namespace

std::vector<WfpFilter> WfpDnsBlockFilters(uint64_t tunnel_luid) {
  const WfpCondition dns{WfpField::kIpRemotePort, WfpMatch::kEqual, kDnsPort};
  const WfpCondition dot{WfpField::kIpRemotePort, WfpMatch::kEqual, kDnsOverTlsPort};
  const WfpCondition tcp{WfpField::kIpProtocol, WfpMatch::kEqual, kIpProtocolTcp};
  const WfpCondition udp{WfpField::kIpProtocol, WfpMatch::kEqual, kIpProtocolUdp};
  const WfpCondition tunnel{WfpField::kIpLocalInterface, WfpMatch::kEqual, tunnel_luid};
  const WfpCondition loopback{WfpField::kFlags, WfpMatch::kFlagsAllSet, kWfpConditionFlagIsLoopback};
  // The value 0 is not matched literally; the binding supplies the service program's id.
  const WfpCondition service{WfpField::kAleAppId, WfpMatch::kEqual, 0};
  std::vector<WfpCondition> multicast;
  for (uint16_t port : kNameMulticastPorts) multicast.push_back({WfpField::kIpRemotePort, WfpMatch::kEqual, port});
  // Copies the multicast port alternatives (ORed, being one field) and appends conditions on other
  // fields, which must all hold as well.
  auto with = [](std::vector<WfpCondition> conditions, std::initializer_list<WfpCondition> more) {
    conditions.insert(conditions.end(), more);
    return conditions;
  };

  std::vector<WfpFilter> filters;
  // IPv4 first, then IPv6: 18 filters in all, named with the family suffix.
  for (WfpLayer layer : {WfpLayer::kAleAuthConnectV4, WfpLayer::kAleAuthConnectV6}) {
    const std::string family = layer == WfpLayer::kAleAuthConnectV4 ? " (IPv4)" : " (IPv6)";
    auto permit = [&](const char* name, std::vector<WfpCondition> conditions) {
      filters.push_back({std::string(name) + family, layer, true, kPermitWeight, std::move(conditions)});
    };
    auto block = [&](const char* name, std::vector<WfpCondition> conditions) {
      filters.push_back({std::string(name) + family, layer, false, kBlockWeight, std::move(conditions)});
    };
    permit("permit DNS through the tunnel", {dns, tunnel});
    permit("permit DNS over loopback", {dns, loopback});
    permit("permit DNS of the service", {dns, service});
    block("block DNS elsewhere", {dns});
    // DNS over TLS has no permit for the service's own program, so the engine's sockets are
    // blocked on TCP 853 outside the tunnel and loopback.
    permit("permit DNS over TLS through the tunnel", {dot, tcp, tunnel});
    permit("permit DNS over TLS over loopback", {dot, tcp, loopback});
    block("block DNS over TLS elsewhere", {dot, tcp});
    permit("permit name multicast through the tunnel", with(multicast, {udp, tunnel}));
    // Multicast has no loopback permit, so it is blocked over loopback as well.
    block("block name multicast elsewhere", with(multicast, {udp}));
  }
  return filters;
}

AdapterDnsServers SplitAdapterDnsServers(const std::vector<std::string>& servers) {
  AdapterDnsServers out;
  for (const auto& s : servers) {
    auto parsed = IpAddress::Parse(s);
    // Entries that do not parse are dropped without notice.
    if (!parsed) continue;
    const IpAddress address = parsed->Unmapped();  // a mapped resolver is an IPv4 one
    std::string& list = address.v6 ? out.ipv6 : out.ipv4;
    if (!list.empty()) list += ",";
    list += address.ToString();
  }
  return out;
}

}  // namespace vexa::helper::tunnel
