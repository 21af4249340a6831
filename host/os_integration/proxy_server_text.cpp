/*
 * Joins the widened host, a colon and the decimal port.
 */
#include "host/os_integration/proxy_server_text.h"

#include <string>

namespace vexa::osint {
namespace {

std::u16string Widen(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  // Read as unsigned, each byte becomes the code unit of equal value, with no sign extension.
  for (unsigned char c : bytes) out.push_back(char16_t(c));
  return out;
}

}  // namespace

std::u16string ServerText(std::string_view host, int port) { return Widen(host) + u':' + Widen(std::to_string(port)); }

}  // namespace vexa::osint
