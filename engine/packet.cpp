/*
 * Parses IPv4 and IPv6 packets carrying TCP or UDP into views over the original bytes, and builds
 * such packets with their checksums. All fields are read and written big-endian through the local
 * Load and Store helpers. Checksums are ones'-complement sums accumulated with ChecksumAdd or
 * ChecksumAddAt and closed with ChecksumFinish. ParseIp must run first, because ParseTcp and
 * ParseUdp read the IpPacket it fills; fragments are rejected there, not reassembled.
 */
#include "engine/packet.h"

#include <cstring>

namespace vexatun {
namespace {

uint16_t Load16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void Store16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void Store32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Adds the carries back in until 16 bits remain; for example, 0x1fffe becomes 0xfffe + 1 = 0xffff.
uint32_t Fold(uint64_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return uint32_t(s);
}

// The length goes in as two 16-bit words so that an IPv6 32-bit length counts fully. The protocol
// counts as a word with a zero high byte.
uint32_t PseudoHeaderSum(const IpAddress& src, const IpAddress& dst, uint8_t proto, size_t length) {
  uint32_t sum = ChecksumAdd(0, {src.bytes.data(), src.size()});
  sum = ChecksumAdd(sum, {dst.bytes.data(), dst.size()});
  return Fold(uint64_t(sum) + proto + (length & 0xffff) + (length >> 16));
}

// Verifies a transport checksum: the sum over pseudo header and segment must be 0xffff.
bool TransportChecksumOk(const IpPacket& ip) {
  uint32_t sum = PseudoHeaderSum(ip.src, ip.dst, ip.protocol, ip.payload.size());
  return ChecksumFinish(ChecksumAdd(sum, ip.payload)) == 0;
}

// IPv6 extension headers that may precede the transport header and are skipped.
bool IsSkippableExtension(uint8_t next) { return next == 0 || next == 43 || next == 60; }

// The family comes from `src` alone, and `payload_len` excludes this header. Returns the header
// size (40 or 20), written with a TTL or hop limit of 64 and no IPv4 options.
size_t WriteIpHeader(uint8_t* p, const IpAddress& src, const IpAddress& dst, uint8_t proto,
                     size_t payload_len) {
  if (src.v6) {
    p[0] = 0x60;
    p[1] = p[2] = p[3] = 0;
    Store16(p + 4, uint16_t(payload_len));
    p[6] = proto;
    p[7] = 64;
    std::memcpy(p + 8, src.bytes.data(), 16);
    std::memcpy(p + 24, dst.bytes.data(), 16);
    return 40;
  }
  p[0] = 0x45;
  p[1] = 0;
  Store16(p + 2, uint16_t(20 + payload_len));
  Store16(p + 4, 0);       // identification: unused with DF
  Store16(p + 6, 0x4000);  // don't fragment
  p[8] = 64;
  p[9] = proto;
  Store16(p + 10, 0);
  std::memcpy(p + 12, src.bytes.data(), 4);
  std::memcpy(p + 16, dst.bytes.data(), 4);
  Store16(p + 10, ChecksumFinish(ChecksumAdd(0, {p, 20})));
  return 20;
}

}  // namespace

const char* DropReasonName(DropReason r) {
  switch (r) {
    case DropReason::kNone: return "none";
    case DropReason::kTruncated: return "truncated";
    case DropReason::kBadVersion: return "bad-version";
    case DropReason::kBadHeader: return "bad-header";
    case DropReason::kBadChecksum: return "bad-checksum";
    case DropReason::kFragment: return "fragment";
    case DropReason::kUnsupported: return "unsupported";
    case DropReason::kMulticast: return "multicast";
    case DropReason::kBroadcast: return "broadcast";
    case DropReason::kLinkLocal: return "link-local";
    case DropReason::kUnspecified: return "unspecified";
    case DropReason::kUdpRefused: return "udp-refused";
    case DropReason::kCount: break;
  }
  return "?";
}

uint32_t ChecksumAdd(uint32_t sum, std::span<const uint8_t> data) {
  uint64_t acc = sum;
  const uint8_t* p = data.data();
  size_t n = data.size();
  // Big-endian 16-bit words summed through 32-bit loads; the byte order is fixed up
  // once at the end (the ones'-complement sum is byte-order independent).
  uint64_t wide = 0;
  // Summing 32-bit loads into 64 bits leaves ample room before overflow, and folding the result
  // equals summing the native 16-bit words.
  while (n >= 8) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + 4, 4);
    wide += uint64_t(a) + b;
    p += 8;
    n -= 8;
  }
  while (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    wide += w;
    p += 2;
    n -= 2;
  }
  uint32_t folded = Fold(wide);
  // Convert the native-order sum to network order.
  uint16_t probe = 1;
  bool little = *reinterpret_cast<uint8_t*>(&probe) == 1;
  // On a little-endian host, the bytes 0x12 0x34 were summed as 0x3412; swapping gives 0x1234.
  if (little) folded = uint16_t(folded << 8 | folded >> 8);
  acc += folded;
  // A trailing odd byte counts as the high byte of a word padded with zero. This matches the
  // checksum only when `data` starts at an even offset of the summed region; ChecksumAddAt covers
  // the odd case.
  if (n) acc += uint32_t(p[0]) << 8;
  return Fold(acc);
}

uint16_t ChecksumFinish(uint32_t sum) { return uint16_t(~Fold(sum)); }

DropReason ParseIp(std::span<const uint8_t> packet, IpPacket& out) {
  if (packet.empty()) return DropReason::kTruncated;
  const uint8_t* p = packet.data();
  uint8_t version = p[0] >> 4;
  if (version == 4) {
    if (packet.size() < 20) return DropReason::kTruncated;
    size_t ihl = size_t(p[0] & 0x0f) * 4;
    size_t total = Load16(p + 2);
    if (ihl < 20 || total < ihl) return DropReason::kBadHeader;
    if (total > packet.size() || ihl > packet.size()) return DropReason::kTruncated;
    if (ChecksumFinish(ChecksumAdd(0, packet.subspan(0, ihl))) != 0) return DropReason::kBadChecksum;
    uint16_t frag = Load16(p + 6);
    // The packet is a fragment if more-fragments is set or the offset is nonzero; DF alone does
    // not make it one.
    if ((frag & 0x2000) || (frag & 0x1fff)) return DropReason::kFragment;
    out.src = IpAddress::V4(p + 12);
    out.dst = IpAddress::V4(p + 16);
    out.protocol = p[9];
    // The payload ends at the total length, so any bytes the packet carries beyond it are ignored.
    out.payload = packet.subspan(ihl, total - ihl);
    return DropReason::kNone;
  }
  if (version == 6) {
    if (packet.size() < 40) return DropReason::kTruncated;
    size_t payload_len = Load16(p + 4);
    if (40 + payload_len > packet.size()) return DropReason::kTruncated;
    uint8_t next = p[6];
    size_t off = 40;
    size_t end = 40 + payload_len;
    while (IsSkippableExtension(next)) {
      if (off + 8 > end) return DropReason::kTruncated;
      // Byte 0 names the next header, and byte 1 gives the length in 8-byte units beyond the first
      // 8, so 0 means 8 bytes.
      size_t len = (size_t(p[off + 1]) + 1) * 8;
      if (off + len > end) return DropReason::kTruncated;
      next = p[off];
      off += len;
    }
    // The fragment header ends the walk, and the packet is dropped rather than reassembled.
    if (next == 44) return DropReason::kFragment;
    out.src = IpAddress::V6(p + 8);
    out.dst = IpAddress::V6(p + 24);
    out.protocol = next;
    out.payload = packet.subspan(off, end - off);
    return DropReason::kNone;
  }
  return DropReason::kBadVersion;
}

DropReason ParseTcp(const IpPacket& ip, TcpSegment& out) {
  const auto& s = ip.payload;
  if (s.size() < 20) return DropReason::kTruncated;
  const uint8_t* p = s.data();
  size_t offset = size_t(p[12] >> 4) * 4;
  if (offset < 20) return DropReason::kBadHeader;
  if (offset > s.size()) return DropReason::kTruncated;
  // The checksum is checked before the options are read, so a corrupt segment reports kBadChecksum
  // even when its options are also malformed.
  if (!ip.checksum_trusted && !TransportChecksumOk(ip)) return DropReason::kBadChecksum;
  out.src_port = Load16(p);
  out.dst_port = Load16(p + 2);
  out.seq = Load32(p + 4);
  out.ack = Load32(p + 8);
  out.flags = p[13];
  out.window = Load16(p + 14);
  out.mss = 0;
  out.window_scale = -1;
  // Kind 0 ends the list and kind 1 is a one-byte pad; every other kind has a length byte that
  // counts itself. MSS and window scale are kept only at their exact lengths, and a scale above 14
  // is taken as 14.
  for (size_t i = 20; i < offset;) {
    uint8_t kind = p[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= offset) return DropReason::kBadHeader;
    size_t len = p[i + 1];
    if (len < 2 || i + len > offset) return DropReason::kBadHeader;
    if (kind == 2 && len == 4) out.mss = Load16(p + i + 2);
    if (kind == 3 && len == 3) out.window_scale = int8_t(p[i + 2] > 14 ? 14 : p[i + 2]);
    i += len;
  }
  out.data = s.subspan(offset);
  return DropReason::kNone;
}

DropReason ParseUdp(const IpPacket& ip, UdpDatagram& out) {
  const auto& s = ip.payload;
  if (s.size() < 8) return DropReason::kTruncated;
  const uint8_t* p = s.data();
  size_t len = Load16(p + 4);
  if (len < 8) return DropReason::kBadHeader;
  if (len > s.size()) return DropReason::kTruncated;
  uint16_t checksum = Load16(p + 6);
  // The checksum covers only `len` bytes, so a copy whose payload is cut to that length is
  // checked.
  IpPacket exact = ip;
  exact.payload = s.subspan(0, len);
  // A zero checksum means none was sent, which is accepted only for IPv4.
  if (!ip.checksum_trusted && (checksum != 0 || ip.src.v6) && !TransportChecksumOk(exact)) return DropReason::kBadChecksum;
  out.src_port = Load16(p);
  out.dst_port = Load16(p + 2);
  out.data = s.subspan(8, len - 8);
  return DropReason::kNone;
}

// Data that starts at an odd offset puts its bytes in the opposite halves of each word, so its own
// sum is byte-swapped. A single byte 0xab sums to 0xab00 alone but to 0x00ab at offset 1.
uint32_t ChecksumAddAt(uint32_t sum, size_t offset, std::span<const uint8_t> data) {
  uint32_t piece = ChecksumAdd(0, data);
  if (offset & 1) piece = uint16_t(piece << 8 | piece >> 8);
  return Fold(uint64_t(sum) + piece);
}

size_t BuildTcpHeader(std::span<uint8_t> out, const TcpBuildSpec& spec,
                      std::span<const std::span<const uint8_t>> payload, bool partial_checksum) {
  size_t data_len = 0;
  for (const auto& piece : payload) data_len += piece.size();
  size_t opt_len = (spec.mss ? 4 : 0) + (spec.window_scale >= 0 ? 4 : 0);
  size_t head_len = kTcpHeaderSize + opt_len;
  size_t tcp_len = head_len + data_len;
  size_t ip_len = IpHeaderSize(spec.src.addr.v6);
  // Returns 0 if the headers do not fit in `out`, or if the IPv4 total length or IPv6 payload
  // length would exceed 65535. Room for the payload bytes is not checked here.
  if (out.size() < ip_len + head_len || (!spec.src.addr.v6 && ip_len + tcp_len > 0xffff) ||
      (spec.src.addr.v6 && tcp_len > 0xffff))
    return 0;
  uint8_t* p = out.data();
  WriteIpHeader(p, spec.src.addr, spec.dst.addr, kProtoTcp, tcp_len);
  uint8_t* t = p + ip_len;
  Store16(t, spec.src.port);
  Store16(t + 2, spec.dst.port);
  Store32(t + 4, spec.seq);
  Store32(t + 8, spec.ack);
  t[12] = uint8_t((head_len / 4) << 4);
  t[13] = spec.flags;
  Store16(t + 14, spec.window);
  Store16(t + 16, 0);
  Store16(t + 18, 0);
  uint8_t* o = t + kTcpHeaderSize;
  if (spec.mss) {
    o[0] = 2;
    o[1] = 4;
    Store16(o + 2, spec.mss);
    o += 4;
  }
  if (spec.window_scale >= 0) {
    o[0] = 1;  // padding so the header stays 4-byte aligned
    o[1] = 3;
    o[2] = 3;
    o[3] = uint8_t(spec.window_scale);
    o += 4;
  }
  uint32_t sum = PseudoHeaderSum(spec.src.addr, spec.dst.addr, kProtoTcp, tcp_len);
  if (partial_checksum) {
    // In the partial case, the field holds only the folded pseudo-header sum, uncomplemented, for
    // a later stage to add the header and data and finish.
    Store16(t + 16, uint16_t(Fold(sum)));
  } else {
    sum = ChecksumAdd(sum, {t, head_len});
    // Payload pieces are summed at their place after the header; the running offset lets an
    // odd-length piece shift the byte order of the next one.
    size_t offset = head_len;
    for (const auto& piece : payload) {
      sum = ChecksumAddAt(sum, offset, piece);
      offset += piece.size();
    }
    Store16(t + 16, ChecksumFinish(sum));
  }
  return ip_len + head_len;
}

size_t BuildTcp(std::span<uint8_t> out, const TcpBuildSpec& spec, std::span<const uint8_t> data,
                std::span<const uint8_t> data2) {
  const std::span<const uint8_t> pieces[2] = {data, data2};
  size_t head = BuildTcpHeader(out, spec, pieces);
  // BuildTcpHeader checks room only for the headers, so room for the data is checked here before
  // the two spans are copied back to back.
  if (!head || out.size() < head + data.size() + data2.size()) return 0;
  if (!data.empty()) std::memcpy(out.data() + head, data.data(), data.size());
  if (!data2.empty()) std::memcpy(out.data() + head + data.size(), data2.data(), data2.size());
  return head + data.size() + data2.size();
}

size_t BuildUdp(std::span<uint8_t> out, const Endpoint& src, const Endpoint& dst,
                std::span<const uint8_t> data) {
  size_t udp_len = kUdpHeaderSize + data.size();
  size_t ip_len = IpHeaderSize(src.addr.v6);
  // The IP header, UDP header and data must fit within 65535 bytes and within `out`.
  if (udp_len > 0xffff - ip_len || out.size() < ip_len + udp_len) return 0;
  uint8_t* p = out.data();
  WriteIpHeader(p, src.addr, dst.addr, kProtoUdp, udp_len);
  uint8_t* u = p + ip_len;
  Store16(u, src.port);
  Store16(u + 2, dst.port);
  Store16(u + 4, uint16_t(udp_len));
  Store16(u + 6, 0);
  if (!data.empty()) std::memcpy(u + 8, data.data(), data.size());
  uint32_t sum = PseudoHeaderSum(src.addr, dst.addr, kProtoUdp, udp_len);
  uint16_t c = ChecksumFinish(ChecksumAdd(sum, {u, udp_len}));
  // A computed 0 is sent as 0xffff, its ones'-complement equal, because 0 in this field means no
  // checksum.
  Store16(u + 6, c == 0 ? 0xffff : c);
  return ip_len + udp_len;
}

}  // namespace vexatun
