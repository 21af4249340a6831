/*
 * Reads the addresses, identification, offset and data of an IPv4 fragment or of an IPv6 packet
 * with a Fragment header, and writes single fragments with a fresh header. FragmentDataSize tells
 * a caller how much data to give each BuildFragment call, so that every offset but the last stays
 * a multiple of 8.
 */
#include "engine/header/ip_fragment.h"

#include <cstring>

#include "engine/header/wire.h"

namespace vexa::engine {

using wire::Load16;
using wire::Load32;
using wire::Store16;
using wire::Store32;

DropReason ParseFragment(std::span<const uint8_t> packet, IpFragment& out) {
  if (packet.empty()) return DropReason::kTruncated;
  const uint8_t* p = packet.data();
  if (p[0] >> 4 == 4) {
    if (packet.size() < 20) return DropReason::kTruncated;
    // The header length field counts 32-bit words.
    size_t ihl = size_t(p[0] & 0x0f) * 4;
    size_t total = Load16(p + 2);
    if (ihl < 20 || total < ihl) return DropReason::kBadHeader;
    if (total > packet.size()) return DropReason::kTruncated;
    uint16_t frag = Load16(p + 6);
    out.src = IpAddress::V4(p + 12);
    out.dst = IpAddress::V4(p + 16);
    out.protocol = p[9];
    out.id = Load16(p + 4);
    // The 13-bit field counts 8-byte units: for example, 185 means byte 1480 of the payload. Bit
    // 0x2000 is more-fragments.
    out.offset = size_t(frag & 0x1fff) * 8;
    out.more = frag & 0x2000;
    out.data = packet.subspan(ihl, total - ihl);
    return DropReason::kNone;
  }
  if (p[0] >> 4 == 6) {
    if (packet.size() < 40) return DropReason::kTruncated;
    // The IPv6 payload length excludes the 40-byte base header. Bytes past `end` are left out of
    // `whole`.
    size_t end = 40 + size_t(Load16(p + 4));
    if (end > packet.size()) return DropReason::kTruncated;
    std::span<const uint8_t> whole = packet.subspan(0, end);
    uint8_t next = p[6];
    size_t off = 40;
    if (DropReason r = SkipIpv6Extensions(whole, next, off); r != DropReason::kNone) return r;
    // Only extension headers that SkipIpv6Extensions can step over may come before the Fragment
    // header; anything else makes the packet unreadable here.
    if (next != kIpv6FragmentHeader) return DropReason::kBadHeader;
    if (off + 8 > end) return DropReason::kTruncated;
    uint16_t frag = Load16(p + off + 2);
    out.src = IpAddress::V6(p + 8);
    out.dst = IpAddress::V6(p + 24);
    out.protocol = p[off];
    out.id = Load32(p + off + 4);
    // The offset sits in the upper 13 bits and the more flag in bit 0. Shifting by 3 and
    // multiplying by 8 gives the byte offset.
    out.offset = size_t(frag >> 3) * 8;
    out.more = frag & 1;
    out.data = whole.subspan(off + 8);
    return DropReason::kNone;
  }
  return DropReason::kBadVersion;
}

size_t FragmentDataSize(bool v6, size_t mtu) {
  // The IPv6 figure is 40 bytes of base header plus 8 of Fragment header. No IPv4 options are ever
  // written.
  size_t head = v6 ? 48 : 20;
  // For example, an MTU of 1500 gives 1480 for IPv4 and 1452 rounded down to 1448 for IPv6. A link
  // too small still gets 8, so a caller always advances.
  return mtu > head + 8 ? (mtu - head) & ~size_t(7) : 8;
}

size_t BuildFragment(std::span<uint8_t> out, const IpAddress& src, const IpAddress& dst, uint8_t protocol, uint32_t id,
                     size_t offset, bool more, std::span<const uint8_t> data) {
  size_t head = src.v6 ? 48 : 20;
  // A fragment whose end would lie beyond 65535 bytes of payload is refused with 0, the same as a
  // short buffer.
  if (out.size() < head + data.size() || offset + data.size() > 0xffff) return 0;
  uint8_t* p = out.data();
  if (src.v6) {
    // The IPv6 payload length covers the 8-byte Fragment header as well as the data.
    WriteIpHeader(p, src, dst, kIpv6FragmentHeader, 8 + data.size());
    p[40] = protocol;
    p[41] = 0;
    // (offset / 8) << 3 puts the 13-bit offset above the reserved bits and the more flag. An
    // offset that is not a multiple of 8 loses its low bits.
    Store16(p + 42, uint16_t(offset / 8 << 3 | (more ? 1 : 0)));
    Store32(p + 44, id);
  } else {
    // WriteIpHeader sets don't-fragment and a zero identification; both are overwritten below, and
    // the checksum is zeroed and summed again to cover them.
    WriteIpHeader(p, src, dst, protocol, data.size());
    Store16(p + 4, uint16_t(id));
    Store16(p + 6, uint16_t(offset / 8 | (more ? 0x2000 : 0)));
    Store16(p + 10, 0);
    Store16(p + 10, ChecksumFinish(ChecksumAdd(0, {p, 20})));
  }
  std::memcpy(p + head, data.data(), data.size());
  return head + data.size();
}

}  // namespace vexa::engine
