#include "helper/supervision/proxy_match.h"

#include "common/product_proxy.h"

namespace vexa::helper::supervision {

// The matching itself is the rule both programs share (common/product_proxy.h); these
// are its names on the service's side, with the port text of the tick's reading.
std::pair<std::string, std::string> splitProxyHostPort(std::string_view address) {
  return vexa::SplitProxyHostPort(address);
}

bool proxyAddrMatchesOurs(std::string_view host, std::string_view port, const ProxyIdentity& ours) {
  return vexa::IsProductProxyAddress(host, port, ours.listen_port_str);
}

bool windowsMultiProtocolProxyServer(std::string_view server) { return vexa::IsPerProtocolProxyServer(server); }

bool windowsMultiProtocolProxyServerIsOurs(std::string_view server, const ProxyIdentity& ours) {
  return vexa::PerProtocolProxyServerIsProducts(server, ours.listen_port_str);
}

bool proxyServerStringIsOurs(std::string_view server, const ProxyIdentity& ours) {
  return vexa::IsProductProxyServer(server, ours.listen_port_str);
}

bool KeepUserHive(std::string_view name) {
  constexpr std::string_view kClasses = "_Classes";
  if (name.size() >= kClasses.size() && name.substr(name.size() - kClasses.size()) == kClasses) return false;
  return name.find(".bak") == std::string_view::npos;
}

}  // namespace vexa::helper::supervision
