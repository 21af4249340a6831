#pragma once
// Whether a WinINet proxy server text points at the core's local proxy. Plain text
// decisions, no OS calls. Every function takes the identity of the core's proxy as it
// stands at the moment of the call ("127.0.0.1:<port>" and the port as decimal text).
#include <string>
#include <string_view>
#include <utility>

namespace vexa::helper::supervision {

// "ProxyOverride" written with the product's proxy (182 characters).
inline constexpr std::string_view kProxyBypassList =
    "localhost;127.*;192.168.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;"
    "172.22.*;172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;"
    "172.31.*;<local>";

struct ProxyIdentity {
  std::string listen_addr;      // "127.0.0.1:7897"
  std::string listen_port_str;  // "7897"
};

// Splits "host:port", "[v6]:port" or "host" (lowered, trimmed) into host and port.
std::pair<std::string, std::string> splitProxyHostPort(std::string_view address);

// The port text equals ours exactly and the host is a loopback name.
bool proxyAddrMatchesOurs(std::string_view host, std::string_view port, const ProxyIdentity& ours);

// The text is WinINet's per-protocol form ("http=...;https=...").
bool windowsMultiProtocolProxyServer(std::string_view server);

// Every entry of a per-protocol text points at us, and at least one does.
bool windowsMultiProtocolProxyServerIsOurs(std::string_view server, const ProxyIdentity& ours);

// The proxy server text of a profile points at the core's local proxy.
bool proxyServerStringIsOurs(std::string_view server, const ProxyIdentity& ours);

// HKEY_USERS subkeys whose proxy is managed: not "..._Classes", not containing ".bak".
bool KeepUserHive(std::string_view name);

}  // namespace vexa::helper::supervision
