// Address and prefix text: parsing never crashes, and whatever parses prints to a text
// that parses back to the same address (same family) and prints the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/header/ip_address.h"
#include "engine/header/ip_prefix.h"

using vexa::engine::IpAddress;
using vexa::engine::ParseCidr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto ip = IpAddress::Parse(text)) {
    const std::string printed = ip->ToString();
    auto again = IpAddress::Parse(printed);
    if (!again || !(*again == *ip) || again->ToString() != printed) std::abort();
    if (ip->Unmapped().v6 && ip->IsV4Mapped()) std::abort();
  }
  if (auto prefix = ParseCidr(text)) {
    if (prefix->length < 0 || prefix->length > int(prefix->address.size()) * 8) std::abort();
    const std::string printed = prefix->address.ToString() + "/" + std::to_string(prefix->length);
    auto again = ParseCidr(printed);
    if (!again || !(again->address == prefix->address) || again->length != prefix->length) std::abort();
  }
  return 0;
}
