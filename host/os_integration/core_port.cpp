#include "host/os_integration/core_port.h"

namespace vexa::osint {
namespace {

bool IsCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

int ParseCorePort(std::string_view bytes) {
  bytes = bytes.substr(0, kCorePortFileReadLimit);
  if (const size_t nul = bytes.find('\0'); nul != std::string_view::npos) bytes = bytes.substr(0, nul);

  size_t i = 0;
  while (i < bytes.size() && IsCSpace(bytes[i])) ++i;
  bool negative = false;
  if (i < bytes.size() && (bytes[i] == '+' || bytes[i] == '-')) negative = bytes[i++] == '-';
  // Stop accumulating once the value leaves the port range: it can only grow, and
  // unlike atoi this never overflows.
  long value = 0;
  for (; i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9'; ++i) {
    if (value <= 65535) value = value * 10 + (bytes[i] - '0');
  }
  if (negative || value < 1 || value > 65535) return kDefaultCorePort;
  return static_cast<int>(value);
}

}  // namespace vexa::osint
