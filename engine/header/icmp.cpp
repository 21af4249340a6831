/*
 * Builds an ICMP or ICMPv6 port-unreachable packet in the caller's buffer, addressed back to the
 * sender of an offending packet and quoting its start, using the header and checksum helpers of
 * packet.h.
 */
#include "engine/header/icmp.h"

#include <algorithm>
#include <cstring>

#include "engine/header/packet.h"
#include "engine/header/wire.h"

namespace vexa::engine {

size_t BuildPortUnreachable(std::span<uint8_t> out, const IpAddress& from, std::span<const uint8_t> offending) {
  bool v6 = from.v6;
  size_t ip_len = IpHeaderSize(v6);
  // The offending packet must hold a whole base header of `from`'s family, or reading its source
  // address below would run past the data.
  if (offending.size() < ip_len || (offending[0] >> 4) != (v6 ? 6 : 4)) return 0;
  IpAddress to = v6 ? IpAddress::V6(offending.data() + 8) : IpAddress::V4(offending.data() + 12);
  // For example, a 1500-byte IPv4 packet is quoted to 548 bytes, so the error is 20 + 8 + 548 =
  // 576 bytes.
  size_t quote = std::min(offending.size(), v6 ? kIcmpV6Quote : kIcmpV4Quote);
  size_t icmp_len = 8 + quote;
  if (out.size() < ip_len + icmp_len) return 0;
  uint8_t* p = out.data();
  uint8_t proto = v6 ? kProtoIcmpV6 : kProtoIcmp;
  WriteIpHeader(p, from, to, proto, icmp_len);
  uint8_t* m = p + ip_len;
  m[0] = v6 ? 1 : 3;  // destination unreachable
  m[1] = v6 ? 4 : 3;  // port unreachable
  // The checksum and the unused word must be zero before the message is summed.
  std::memset(m + 2, 0, 6);
  std::memcpy(m + 8, offending.data(), quote);
  // ICMPv6 sums a pseudo header as the transports do; ICMP for IPv4 only its message.
  uint32_t sum = v6 ? PseudoHeaderSum(from, to, proto, icmp_len) : 0;
  wire::Store16(m + 2, ChecksumFinish(ChecksumAdd(sum, {m, icmp_len})));
  return ip_len + icmp_len;
}

}  // namespace vexa::engine
