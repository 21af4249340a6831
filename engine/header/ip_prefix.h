#pragma once
// An address prefix in CIDR text ("fdfe::/64", "172.31.0.0/24").
#include <optional>
#include <string_view>

#include "engine/header/ip_address.h"

namespace vexa::engine {

struct IpPrefix {
  IpAddress address;  // the network address: host bits cleared
  int length = 0;     // at most 32 for IPv4, 128 for IPv6
};

// "fdfe::1/64" -> fdfe:: and 64; nullopt when the address or the length is malformed or
// the length exceeds the family's bits.
std::optional<IpPrefix> ParseCidr(std::string_view text);

}  // namespace vexa::engine
