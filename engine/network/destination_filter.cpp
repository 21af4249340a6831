/*
 * Classifies a destination by its leading bytes: IPv6 ranges first, then fixed IPv4 ranges, then
 * the broadcast address of the source's IPv4 subnet.
 */
#include "engine/network/destination_filter.h"

#include <algorithm>

#include "engine/header/wire.h"

namespace vexa::engine {

DropReason ClassifyDestination(const IpAddress& src, const IpAddress& dst, uint8_t v4_prefix) {
  const auto& b = dst.bytes;
  if (dst.v6) {
    if (b[0] == 0xff) return DropReason::kMulticast;
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return DropReason::kLinkLocal;
    if (std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; })) return DropReason::kUnspecified;
    return DropReason::kNone;
  }
  // The top four bits 1110 cover first bytes 224 to 239.
  if ((b[0] & 0xf0) == 224) return DropReason::kMulticast;
  if (b[0] == 169 && b[1] == 254) return DropReason::kLinkLocal;
  if (b[0] == 0) return DropReason::kUnspecified;
  uint32_t d = wire::Load32(b.data());
  if (d == 0xffffffffu) return DropReason::kBroadcast;
  if (!src.v6 && v4_prefix > 0 && v4_prefix < 31) {
    // A /31 or /32 has no broadcast address.
    uint32_t host = 0xffffffffu >> v4_prefix;
    const auto& s = src.bytes;
    uint32_t sa = wire::Load32(s.data());
    if ((d & ~host) == (sa & ~host) && (d & host) == host) return DropReason::kBroadcast;
  }
  return DropReason::kNone;
}

}  // namespace vexa::engine
