#include "helper/tunnel/decisions/wfp_dns_filters.h"

#include "helper/tunnel/decisions/ip_address.h"

namespace helper::tunnel {
namespace {

constexpr uint8_t kPermitWeight = 15;
constexpr uint8_t kBlockWeight = 0;

}  // namespace

std::vector<WfpFilter> wfpDnsBlockFilters(uint64_t tunnelLuid) {
  const WfpCondition port{WfpField::kIpRemotePort, WfpMatch::kEqual, kDnsPort};
  std::vector<WfpFilter> filters;
  for (WfpLayer layer : {WfpLayer::kAleAuthConnectV4, WfpLayer::kAleAuthConnectV6}) {
    const std::string family = layer == WfpLayer::kAleAuthConnectV4 ? " (IPv4)" : " (IPv6)";
    filters.push_back({"permit DNS through the tunnel" + family, layer, true, kPermitWeight,
                       {port, {WfpField::kIpLocalInterface, WfpMatch::kEqual, tunnelLuid}}});
    filters.push_back({"permit DNS over loopback" + family, layer, true, kPermitWeight,
                       {port, {WfpField::kFlags, WfpMatch::kFlagsAllSet, kWfpConditionFlagIsLoopback}}});
    filters.push_back({"permit DNS of the service" + family, layer, true, kPermitWeight,
                       {port, {WfpField::kAleAppId, WfpMatch::kEqual, 0}}});
    filters.push_back({"block DNS elsewhere" + family, layer, false, kBlockWeight, {port}});
  }
  return filters;
}

AdapterDnsServers adapterDnsServers(const std::vector<std::string>& servers) {
  AdapterDnsServers out;
  for (const auto& s : servers) {
    auto address = IpAddress::Parse(s);
    if (!address) continue;
    std::string& list = address->IsV4() ? out.ipv4 : out.ipv6;
    if (!list.empty()) list += ",";
    list += address->ToString();
  }
  return out;
}

}  // namespace helper::tunnel
