// Address text parsing: never crashes, and whatever parses prints to a text that parses
// back to the same address and prints the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "helper/tunnel/decisions/ip_address.h"

using vexa::helper::tunnel::IpAddress;
using vexa::helper::tunnel::ParseCidr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto ip = IpAddress::Parse(text)) {
    const std::string printed = ip->ToString();
    auto again = IpAddress::Parse(printed);
    if (!again || !(*again == *ip) || again->ToString() != printed) std::abort();
  }
  if (auto prefix = ParseCidr(text)) {
    if (prefix->length < 0 || prefix->length > 128) std::abort();
  }
  return 0;
}
