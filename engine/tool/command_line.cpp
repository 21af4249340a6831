/*
 * Turns command-line text into values: byte sizes with an optional binary suffix, and a proxy URL
 * resolved once, synchronously, into one endpoint plus optional credentials.
 */
#include "engine/tool/command_line.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cctype>
#include <string>

#include "engine/platform/asio_address.h"
#include "engine/socks5/protocol.h"

namespace vexa::engine {

vexa::Result<uint64_t> ParseByteSize(std::string_view text) {
  std::string_view t = text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  uint64_t mult = 1;
  if (!t.empty()) {
    switch (std::tolower(static_cast<unsigned char>(t.back()))) {
      case 'k':
        mult = 1ull << 10;
        break;
      case 'm':
        mult = 1ull << 20;
        break;
      case 'g':
        mult = 1ull << 30;
        break;
      default:
        break;
    }
    if (mult != 1) t.remove_suffix(1);
  }
  // At most nine digits keep v below 10^9, so even times 2^30 the product stays under 2^60; e.g. "
  // 4k " gives 4096, while a bare "k" leaves no digits and fails.
  if (t.empty() || t.size() > 9) return vexa::Error{"invalid size \"" + std::string(text) + "\""};
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return vexa::Error{"invalid size \"" + std::string(text) + "\""};
    v = v * 10 + uint64_t(c - '0');
  }
  return v * mult;
}

vexa::Result<ProxyTarget> ResolveProxyUrl(std::string_view url) {
  auto proxy = ParseProxyUrl(url);
  if (!proxy) return proxy.error();
  ProxyTarget target;
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  asio::error_code ec;
  auto results = resolver.resolve(proxy->host, std::to_string(proxy->port), ec);
  if (ec || results.empty())
    return vexa::Error{"resolve proxy " + proxy->host + ": " + (ec ? ec.message() : "no address")};
  // Only the first resolved address is used; the local io_context means the lookup blocks the
  // caller.
  target.endpoint = FromAsio(results.begin()->endpoint());
  // Credentials are set only when a username is present; a password given alone is dropped.
  if (!proxy->username.empty()) target.credentials = ProxyCredentials{proxy->username, proxy->password};
  return target;
}

}  // namespace vexa::engine
