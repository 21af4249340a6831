#pragma once
// Destinations that must never reach the proxy: the local network's own traffic
// (name-resolution chatter, discovery, address configuration) that the operating
// system also hands to the tunnel device. Pure function over addresses.
#include <cstdint>

#include "engine/header/ip_address.h"
#include "engine/header/packet.h"

namespace vexa::engine {

// kNone for a destination the proxy may carry; otherwise why the packet is dropped:
// kMulticast (224.0.0.0/4, ff00::/8), kBroadcast (255.255.255.255, and the broadcast
// address of the source's IPv4 network of `v4_prefix` bits), kLinkLocal
// (169.254.0.0/16, fe80::/10) or kUnspecified (0.0.0.0/8, ::).
DropReason ClassifyDestination(const IpAddress& src, const IpAddress& dst, uint8_t v4_prefix);

}  // namespace vexa::engine
