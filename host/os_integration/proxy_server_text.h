#pragma once
// How the host writes the WinINet "ProxyServer" text of its own local proxy. Portable:
// plain text in, plain answers out. Which texts are the product's own is decided by the
// rule both programs share, common/product_proxy.h.
#include <string>
#include <string_view>

namespace vexa::osint {

// The proxy address the host writes: `host` with each byte widened to one UTF-16 code
// unit (host names are ASCII), ":" and the port in decimal ("127.0.0.1:7897").
std::u16string ServerText(std::string_view host, int port);

}  // namespace vexa::osint
