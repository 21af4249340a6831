#pragma once
// Whether a WinINet "ProxyServer" text points at the product's local proxy: the one rule
// both programs apply, the host to its user's settings and the service to every
// profile's. Plain text decisions, no OS calls; the text is UTF-8 (or ASCII widened by
// the caller), and only ASCII letters are folded.
//
// A text is the product's when, after surrounding white space is removed and letters
// are lowered, it is one address of the product's proxy, or WinINet's per-protocol form
// ("http=...;https=...") whose every entry with an address is one and at least one is.
// An address is the product's when its host is 127.0.0.1, localhost or [::1] (also
// unbracketed ::1 in the per-protocol form's split) and its port text is exactly the
// port's decimal text: the port is compared as a whole number, never as a prefix, so
// port 789 does not match 127.0.0.1:7890, nor port 7897 127.0.0.1:78970 or :07897.
// A scheme in front ("http://127.0.0.1:7897") and one "/" behind are allowed.
#include <string>
#include <string_view>
#include <utility>

namespace vexa {

// The address the core's local proxy listens on. Both programs write the proxy as this
// address, ":" and the port, and the service points the tunnel engine at it.
inline constexpr std::string_view kCoreProxyHost = "127.0.0.1";

// Splits "host:port", "[v6]:port" or "host" (lowered, trimmed) into host and port:
// a bracketed host loses its brackets; otherwise the split is at the last ":".
std::pair<std::string, std::string> SplitProxyHostPort(std::string_view address);

// The host is a loopback name and the trimmed port text equals `port_text` exactly.
bool IsProductProxyAddress(std::string_view host, std::string_view port, std::string_view port_text);

// WinINet's per-protocol form: the text holds "http=", "https=", "ftp=" or "socks=".
bool IsPerProtocolProxyServer(std::string_view server);

// Every entry of a per-protocol text that names an address names the product's proxy,
// and at least one does; entries without "=" or without an address are skipped.
bool PerProtocolProxyServerIsProducts(std::string_view server, std::string_view port_text);

// The whole rule above, for the port's decimal text ("7897") or the port itself.
bool IsProductProxyServer(std::string_view server, std::string_view port_text);
bool IsProductProxyServer(std::string_view server, int port);

}  // namespace vexa
