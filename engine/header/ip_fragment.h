#pragma once
// IP fragments on the wire (RFC 791 for IPv4, RFC 8200 4.5 for IPv6's Fragment header):
// reading one that ParseIp reported as kFragment, and writing the fragments of a
// datagram too large for the link. Pure functions over byte spans.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/header/ip_address.h"
#include "engine/header/packet.h"

namespace vexa::engine {

struct IpFragment {
  IpAddress src;
  IpAddress dst;
  // IPv4: the datagram's protocol. IPv6: the Fragment header's next header (the first
  // fragment's is the one that counts, RFC 8200 4.5).
  uint8_t protocol = 0;
  uint32_t id = 0;    // IPv4: 16 bits
  size_t offset = 0;  // bytes into the datagram's payload
  bool more = false;  // more fragments follow
  std::span<const uint8_t> data;
};

// Reads a fragment; kNone on success, with `out` viewing into `packet`.
DropReason ParseFragment(std::span<const uint8_t> packet, IpFragment& out);

// The most payload bytes one fragment of a datagram can carry on a link of `mtu`: a
// multiple of 8 (fragment offsets count in 8-byte units).
size_t FragmentDataSize(bool v6, size_t mtu);

// Writes one fragment (an IPv4 header with the offset and more-fragments flag, or an
// IPv6 header followed by a Fragment header) carrying `data` of the datagram with
// identification `id`; returns its size, or 0 when `out` is too small.
size_t BuildFragment(std::span<uint8_t> out, const IpAddress& src, const IpAddress& dst, uint8_t protocol, uint32_t id,
                     size_t offset, bool more, std::span<const uint8_t> data);

}  // namespace vexa::engine
