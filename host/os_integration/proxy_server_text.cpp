#include "host/os_integration/proxy_server_text.h"

#include <string>

namespace vexa::osint {
namespace {

char16_t FoldAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c - u'A' + u'a') : c; }

bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

std::u16string Widen(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) out.push_back(char16_t(c));
  return out;
}

}  // namespace

std::u16string ServerText(std::string_view host, int port) {
  return Widen(host) + u':' + Widen(std::to_string(port));
}

bool IsOwnProxyServer(std::u16string_view server, int port) {
  if (server.empty() || port <= 0) return false;
  const std::u16string suffix = u':' + Widen(std::to_string(port));
  if (server.size() < suffix.size()) return false;
  const size_t split = server.size() - suffix.size();
  if (!EqualsIgnoringAsciiCase(server.substr(split), suffix)) return false;
  const std::u16string_view host = server.substr(0, split);
  return EqualsIgnoringAsciiCase(host, u"127.0.0.1") || EqualsIgnoringAsciiCase(host, u"localhost");
}

}  // namespace vexa::osint
