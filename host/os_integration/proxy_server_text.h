#pragma once
// How the host writes and recognises the WinINet "ProxyServer" text of its own local
// proxy. Portable: plain text in, plain answers out.
#include <string>
#include <string_view>

namespace vexa::osint {

// The proxy address the host writes: `host` with each byte widened to one UTF-16 code
// unit (host names are ASCII), ":" and the port in decimal ("127.0.0.1:7897").
std::u16string ServerText(std::string_view host, int port);

// True when `server` is exactly "127.0.0.1:<port>" or "localhost:<port>", ignoring
// ASCII case. Nothing is trimmed: blanks around the text or a per-protocol list
// ("http=127.0.0.1:7897;https=...") do not count. False for an empty server or port <= 0.
bool IsOwnProxyServer(std::u16string_view server, int port);

}  // namespace vexa::osint
