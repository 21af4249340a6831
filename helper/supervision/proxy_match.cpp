#include "helper/supervision/proxy_match.h"

#include <algorithm>

#include "common/text.h"

namespace helper::supervision {

using vexa::text::LowerAscii;
using vexa::text::TrimSpace;

std::pair<std::string, std::string> splitProxyHostPort(std::string_view address) {
  std::string a = LowerAscii(TrimSpace(address));
  if (a.empty()) return {};
  if (a.front() == '[') {
    size_t i = a.rfind("]:");
    if (i != std::string::npos) {
      std::string_view host(a.data(), i + 1);
      while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
      while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
      return {std::string(host), a.substr(i + 2)};
    }
  }
  size_t colon = a.rfind(':');
  if (colon == std::string::npos) return {a, std::string()};
  return {a.substr(0, colon), a.substr(colon + 1)};
}

bool proxyAddrMatchesOurs(std::string_view host, std::string_view port, const ProxyIdentity& ours) {
  if (TrimSpace(port) != ours.listenPortStr) return false;
  std::string h = LowerAscii(TrimSpace(host));
  return h == "::1" || h == "127.0.0.1" || h == "localhost";
}

bool windowsMultiProtocolProxyServer(std::string_view server) {
  for (std::string_view scheme : {"http=", "https=", "ftp=", "socks="})
    if (server.find(scheme) != std::string_view::npos) return true;
  return false;
}

bool windowsMultiProtocolProxyServerIsOurs(std::string_view server, const ProxyIdentity& ours) {
  bool matched = false;
  size_t start = 0;
  while (start <= server.size()) {
    size_t end = server.find(';', start);
    if (end == std::string_view::npos) end = server.size();
    std::string_view part = TrimSpace(server.substr(start, end - start));
    start = end + 1;
    size_t eq = part.find('=');
    if (part.empty() || eq == std::string_view::npos) continue;
    std::string_view address = TrimSpace(part.substr(eq + 1));
    if (address.empty()) continue;
    auto [host, port] = splitProxyHostPort(address);
    if (host.empty() && port.empty()) continue;
    if (!proxyAddrMatchesOurs(host, port, ours)) return false;
    matched = true;
  }
  return matched;
}

bool proxyServerStringIsOurs(std::string_view server, const ProxyIdentity& ours) {
  std::string s = LowerAscii(TrimSpace(server));
  if (s.empty()) return false;
  if (windowsMultiProtocolProxyServer(s)) return windowsMultiProtocolProxyServerIsOurs(s, ours);
  auto [host, port] = splitProxyHostPort(s);
  if ((!host.empty() || !port.empty()) && proxyAddrMatchesOurs(host, port, ours)) return true;
  std::string addr = LowerAscii(ours.listenAddr);
  if (!addr.empty() && s.find(addr) != std::string::npos) return true;
  return s.find("localhost:" + ours.listenPortStr) != std::string::npos;
}

bool keepUserHive(std::string_view name) {
  constexpr std::string_view kClasses = "_Classes";
  if (name.size() >= kClasses.size() && name.substr(name.size() - kClasses.size()) == kClasses)
    return false;
  return name.find(".bak") == std::string_view::npos;
}

}  // namespace helper::supervision
