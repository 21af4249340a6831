#pragma once
// ICMP errors the engine sends to the applications behind the tunnel (RFC 792, RFC 4443):
// "destination unreachable, port unreachable" for a datagram nothing will carry, so
// that the sending socket fails at once (ECONNREFUSED, WSAECONNRESET) instead of
// waiting for its own time-out.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/header/ip_address.h"

namespace vexa::engine {

// How much of the offending packet an error quotes: as much as fits in the minimum
// datagram every host takes (576 bytes for IPv4, RFC 1812 4.3.2.3; 1280 for IPv6,
// RFC 4443 2.4).
inline constexpr size_t kIcmpV4Quote = 576 - 20 - 8;
inline constexpr size_t kIcmpV6Quote = 1280 - 40 - 8;

// Writes an ICMP (or ICMPv6) port unreachable from `from` to the source of `offending`,
// a whole IP packet of the same family, quoting its start; returns the packet's size,
// or 0 when `out` is too small or `offending` is no IP packet of `from`'s family.
size_t BuildPortUnreachable(std::span<uint8_t> out, const IpAddress& from, std::span<const uint8_t> offending);

}  // namespace vexa::engine
