/*
 * Parses CIDR text into a network address with its host bits cleared, plus the prefix length.
 */
#include "engine/header/ip_prefix.h"

namespace vexa::engine {

std::optional<IpPrefix> ParseCidr(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = IpAddress::Parse(text.substr(0, slash));
  std::string_view bits = text.substr(slash + 1);
  // At most three digits, so the length cannot overflow; leading zeros such as "064" are accepted.
  if (!address || bits.empty() || bits.size() > 3) return std::nullopt;
  int length = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + (c - '0');
  }
  if (length > int(address->size()) * 8) return std::nullopt;
  for (int bit = length; bit < int(address->size()) * 8; ++bit)
    address->bytes[size_t(bit / 8)] &= uint8_t(~(0x80 >> (bit % 8)));
  return IpPrefix{*address, length};
}

}  // namespace vexa::engine
