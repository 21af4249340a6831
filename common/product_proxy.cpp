/*
 * Decides whether a proxy text names the product's local proxy by pure string work: the text is
 * trimmed and lowered, sent through the per-protocol path when it holds a scheme key, and each
 * address then loses an optional scheme and trailing slash before SplitProxyHostPort and
 * IsProductProxyAddress judge it. Nothing is shared between calls.
 */
#include "common/product_proxy.h"

#include "common/text.h"

namespace vexa {
namespace {

using text::LowerAscii;
using text::TrimSpace;

// Only lowercase letters are tested, because callers lower the text first.
bool IsSchemeCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// "scheme://address/" -> "address"; anything else unchanged. `a` is lowered already.
std::string_view WithoutSchemeAndSlash(std::string_view a) {
  // The prefix counts as a scheme only if it is non-empty and every character before "://" is a
  // scheme character; otherwise the text is left as it is.
  if (const size_t mark = a.find("://"); mark != std::string_view::npos && mark > 0) {
    bool scheme = true;
    for (char c : a.substr(0, mark)) scheme = scheme && IsSchemeCharacter(c);
    if (scheme) a.remove_prefix(mark + 3);
  }
  if (!a.empty() && a.back() == '/') a.remove_suffix(1);
  return a;
}

bool AddressIsProducts(std::string_view address, std::string_view port_text) {
  auto [host, port] = SplitProxyHostPort(WithoutSchemeAndSlash(LowerAscii(TrimSpace(address))));
  return IsProductProxyAddress(host, port, port_text);
}

}  // namespace

std::pair<std::string, std::string> SplitProxyHostPort(std::string_view address) {
  std::string a = LowerAscii(TrimSpace(address));
  if (a.empty()) return {};
  // "[::1]:7897" finds "]:" at 4, keeps "[::1]", strips the brackets to "::1", and takes "7897" as
  // the port.
  if (a.front() == '[') {
    if (const size_t i = a.rfind("]:"); i != std::string::npos) {
      std::string_view host(a.data(), i + 1);
      while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
      while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
      return {std::string(host), a.substr(i + 2)};
    }
  }
  // Unbracketed IPv6 such as "::1:7897" splits at the last colon into "::1" and "7897".
  const size_t colon = a.rfind(':');
  if (colon == std::string::npos) return {a, std::string()};
  return {a.substr(0, colon), a.substr(colon + 1)};
}

bool IsProductProxyAddress(std::string_view host, std::string_view port, std::string_view port_text) {
  // The port must match as whole text, so "07897" never equals "7897".
  if (port_text.empty() || TrimSpace(port) != port_text) return false;
  const std::string h = LowerAscii(TrimSpace(host));
  return h == "::1" || h == kCoreProxyHost || h == "localhost";
}

bool IsPerProtocolProxyServer(std::string_view server) {
  const std::string s = LowerAscii(server);
  // A key counts wherever it appears in the text, not only at the start of an entry.
  for (std::string_view scheme : {"http=", "https=", "ftp=", "socks="})
    if (s.find(scheme) != std::string::npos) return true;
  return false;
}

bool PerProtocolProxyServerIsProducts(std::string_view server, std::string_view port_text) {
  bool matched = false;
  size_t start = 0;
  // Using <= visits the empty piece after a trailing ";"; empty pieces are skipped below.
  while (start <= server.size()) {
    size_t end = server.find(';', start);
    if (end == std::string_view::npos) end = server.size();
    const std::string_view part = TrimSpace(server.substr(start, end - start));
    start = end + 1;
    const size_t eq = part.find('=');
    if (part.empty() || eq == std::string_view::npos) continue;
    const std::string_view address = TrimSpace(part.substr(eq + 1));
    if (address.empty()) continue;
    // One foreign address rejects the whole text, whatever matched earlier.
    if (!AddressIsProducts(address, port_text)) return false;
    matched = true;
  }
  return matched;
}

bool IsProductProxyServer(std::string_view server, std::string_view port_text) {
  const std::string s = LowerAscii(TrimSpace(server));
  if (s.empty()) return false;
  if (IsPerProtocolProxyServer(s)) return PerProtocolProxyServerIsProducts(s, port_text);
  return AddressIsProducts(s, port_text);
}

bool IsProductProxyServer(std::string_view server, int port) {
  // std::to_string gives no leading zeros, so the port text matches only the plain decimal form.
  if (port <= 0) return false;
  return IsProductProxyServer(server, std::to_string(port));
}

}  // namespace vexa
