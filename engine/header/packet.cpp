/*
 * Parses IPv4, IPv6, TCP and UDP headers out of received packets and builds outgoing IP, TCP and
 * UDP packets, all around one ones'-complement checksum. ChecksumAdd and ChecksumCopyAt add bytes
 * into a network-order sum that ChecksumFinish folds and inverts. SumNative does the bulk of the
 * adding with AVX2 or SSE2 loops where available and a word loop for the rest. ParseIp fills the
 * IpPacket that ParseTcp and ParseUdp then read. TcpHeaderTemplate sums a flow's fixed header
 * parts once, so that each segment only adds its lengths and fields.
 */
#include "engine/header/packet.h"

#include <algorithm>
#include <cstring>

#include "engine/header/wire.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
// Only compiled in for GCC-compatible x86-64. Whether the CPU has AVX2 is still checked at run
// time.
#define VEXA_ENGINE_SUM_AVX2 1
#endif

namespace vexa::engine {
namespace {

using wire::Load16;
using wire::Load32;
using wire::Store16;
using wire::Store32;

uint32_t Fold(uint64_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return uint32_t(s);
}

// Verifies a transport checksum: the sum over pseudo header and segment must be 0xffff.
bool TransportChecksumOk(const IpPacket& ip) {
  uint32_t sum = PseudoHeaderSum(ip.src, ip.dst, ip.protocol, ip.payload.size());
  // A correct segment sums to 0xffff, whose complement is 0.
  return ChecksumFinish(ChecksumAdd(sum, ip.payload)) == 0;
}

}  // namespace

uint32_t PseudoHeaderSum(const IpAddress& src, const IpAddress& dst, uint8_t proto, size_t length) {
  // The pseudo header is summed field by field; ones'-complement addition does not depend on
  // order. The length is added as two 16-bit halves, so lengths above 65535 still count correctly.
  uint32_t sum = ChecksumAdd(0, {src.bytes.data(), src.size()});
  sum = ChecksumAdd(sum, {dst.bytes.data(), dst.size()});
  // In the pseudo header the protocol follows a zero byte, so as a 16-bit word its value is just
  // `proto`.
  return Fold(uint64_t(sum) + proto + (length & 0xffff) + (length >> 16));
}

// Returns the header size: 40 for IPv6 and 20 for IPv4. payload_len is cut to 16 bits, so the
// caller must keep it in range. IPv4 gets its header checksum; IPv6 has none.
size_t WriteIpHeader(uint8_t* p, const IpAddress& src, const IpAddress& dst, uint8_t proto, size_t payload_len) {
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
  // The checksum covers its own field, which is why the field was zeroed first.
  Store16(p + 10, ChecksumFinish(ChecksumAdd(0, {p, 20})));
  return 20;
}

// These next-header values share the generic extension layout: the next header, then a length in
// 8-byte units not counting the first 8 bytes.
bool IsSkippableExtension(uint8_t next) { return next == 0 || next == 43 || next == 60; }

DropReason SkipIpv6Extensions(std::span<const uint8_t> payload, uint8_t& next, size_t& offset) {
  const uint8_t* p = payload.data();
  while (IsSkippableExtension(next)) {
    if (offset + 8 > payload.size()) return DropReason::kTruncated;
    // For example, a length byte of 0 means 8 bytes and 1 means 16.
    size_t len = (size_t(p[offset + 1]) + 1) * 8;
    // On truncation, `next` and `offset` still describe the header that did not fit.
    if (offset + len > payload.size()) return DropReason::kTruncated;
    next = p[offset];
    offset += len;
  }
  return DropReason::kNone;
}

// kCount marks the number of reasons rather than a reason, so it falls through to "?" like any
// value out of range.
const char* DropReasonName(DropReason r) {
  switch (r) {
    case DropReason::kNone:
      return "none";
    case DropReason::kTruncated:
      return "truncated";
    case DropReason::kBadVersion:
      return "bad-version";
    case DropReason::kBadHeader:
      return "bad-header";
    case DropReason::kBadChecksum:
      return "bad-checksum";
    case DropReason::kFragment:
      return "fragment";
    case DropReason::kUnsupported:
      return "unsupported";
    case DropReason::kMulticast:
      return "multicast";
    case DropReason::kBroadcast:
      return "broadcast";
    case DropReason::kLinkLocal:
      return "link-local";
    case DropReason::kUnspecified:
      return "unspecified";
    case DropReason::kUdpRefused:
      return "udp-refused";
    case DropReason::kCount:
      break;
  }
  return "?";
}

namespace {

// The ones'-complement sum of 16-bit words equals the sum of wider words folded to 16
// bits, and it is byte-order independent: native 16-bit words are summed in wide lanes
// and the result is swapped to network order once (ChecksumAdd). The vector loops split
// every 32-bit lane into its two 16-bit halves and add both to 32-bit accumulators: a
// lane grows by less than 2^17 a step, so a block of 1024 steps cannot overflow it before
// the lanes are added up in 64 bits. With `dst` the bytes are copied on the way, so a
// packet built from queued data is summed in the same pass that copies it.

constexpr size_t kSumBlockSteps = 1024;

// Each returns the bytes of `n` it covered (whole steps); the word loop does the rest.
#if defined(__SSE2__)

size_t SumWordsSse2(const uint8_t* p, uint8_t* dst, size_t n, uint64_t& wide) {
  // The mask keeps the low 16-bit half of each 32-bit lane; the shift by 16 yields the high half.
  const __m128i low = _mm_set1_epi32(0xffff);
  size_t done = 0;
  // Each step takes 32 bytes in two registers. Every 1024 steps the lanes are emptied into `wide`.
  // done never exceeds n, so n - done cannot wrap.
  while (n - done >= 32) {
    __m128i a = _mm_setzero_si128(), b = _mm_setzero_si128();
    for (size_t step = 0; step < kSumBlockSteps && n - done >= 32; ++step, done += 32) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done));
      __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done + 16));
      if (dst) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + done), x);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + done + 16), y);
      }
      a = _mm_add_epi32(a, _mm_add_epi32(_mm_and_si128(x, low), _mm_srli_epi32(x, 16)));
      b = _mm_add_epi32(b, _mm_add_epi32(_mm_and_si128(y, low), _mm_srli_epi32(y, 16)));
    }
    uint32_t lanes[8];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes + 4), b);
    for (uint32_t lane : lanes) wide += lane;
  }
  return done;
}
#endif

#if defined(VEXA_ENGINE_SUM_AVX2)
// The same as the SSE2 loop with 256-bit registers and 64 bytes a step. The target attribute lets
// it compile without AVX2 enabled globally; it is only called when kCpuHasAvx2 is true.
__attribute__((target("avx2"))) size_t SumWordsAvx2(const uint8_t* p, uint8_t* dst, size_t n, uint64_t& wide) {
  const __m256i low = _mm256_set1_epi32(0xffff);
  size_t done = 0;
  while (n - done >= 64) {
    __m256i a = _mm256_setzero_si256(), b = _mm256_setzero_si256();
    for (size_t step = 0; step < kSumBlockSteps && n - done >= 64; ++step, done += 64) {
      __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + done));
      __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + done + 32));
      if (dst) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + done), x);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + done + 32), y);
      }
      a = _mm256_add_epi32(a, _mm256_add_epi32(_mm256_and_si256(x, low), _mm256_srli_epi32(x, 16)));
      b = _mm256_add_epi32(b, _mm256_add_epi32(_mm256_and_si256(y, low), _mm256_srli_epi32(y, 16)));
    }
    uint32_t lanes[16];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes + 8), b);
    for (uint32_t lane : lanes) wide += lane;
  }
  return done;
}

bool CpuHasAvx2() {
  // __builtin_cpu_init must run before __builtin_cpu_supports when called from a static
  // initialiser such as kCpuHasAvx2.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
// Asked once at start-up, not on every header's sum.
const bool kCpuHasAvx2 = CpuHasAvx2();
#endif

// Only chooses which loop adds the bytes; every loop gives the same sum.
bool baseline_checksum = false;  // tests: take the loop every x86-64 has

// Sums `n` bytes at `p` (copying them to `dst` unless null) into a folded native-order sum.
uint32_t SumNative(const uint8_t* p, uint8_t* dst, size_t n, uint8_t* odd_byte, bool* odd) {
  uint64_t wide = 0;
  size_t done = 0;
#if defined(VEXA_ENGINE_SUM_AVX2)
  // For example, with n = 100 the AVX2 loop covers 64 bytes, SSE2 the next 32, and the word loop
  // the last 4.
  if (n >= 64 && kCpuHasAvx2 && !baseline_checksum) done = SumWordsAvx2(p, dst, n, wide);
#endif
#if defined(__SSE2__)
  if (n - done >= 32) done += SumWordsSse2(p + done, dst ? dst + done : nullptr, n - done, wide);
#endif
  p += done;
  if (dst) dst += done;
  n -= done;
  while (n >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    if (dst) {
      std::memcpy(dst, &w, 4);
      dst += 4;
    }
    wide += w;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    if (dst) {
      std::memcpy(dst, &w, 2);
      dst += 2;
    }
    wide += w;
    p += 2;
    n -= 2;
  }
  *odd = n != 0;
  if (n) {
    *odd_byte = p[0];
    if (dst) dst[0] = p[0];
  }
  return Fold(wide);
}

// Adds a native-order folded sum and a trailing odd byte to a network-order sum.
uint32_t AddNative(uint32_t sum, uint32_t folded, bool odd, uint8_t odd_byte) {
  uint16_t probe = 1;
  // This probe detects the host byte order at run time. On a little-endian host the native sum is
  // byte-swapped once; that is valid because swapping bytes commutes with ones'-complement
  // addition.
  bool little = *reinterpret_cast<uint8_t*>(&probe) == 1;
  if (little) folded = uint16_t(folded << 8 | folded >> 8);
  uint64_t acc = uint64_t(sum) + folded;
  // The odd byte is the first byte of a final word padded with zero, so in network order it is the
  // high byte: a trailing 0xab adds 0xab00.
  if (odd) acc += uint32_t(odd_byte) << 8;
  return Fold(acc);
}

}  // namespace

void UseBaselineChecksum(bool baseline) { baseline_checksum = baseline; }

uint32_t ChecksumAdd(uint32_t sum, std::span<const uint8_t> data) {
  uint8_t odd_byte = 0;
  bool odd = false;
  uint32_t folded = SumNative(data.data(), nullptr, data.size(), &odd_byte, &odd);
  return AddNative(sum, folded, odd, odd_byte);
}

// Sums `src` while copying it to `dst` (unless null), as if it stood at `offset` within the summed
// range. At an odd offset each byte falls in the other half of its word, so the piece's sum is
// byte-swapped. For example, bytes 12 34 sum alone to 0x1234, but at offset 3 they contribute
// 0x3412.
uint32_t ChecksumCopyAt(uint32_t sum, size_t offset, uint8_t* dst, std::span<const uint8_t> src) {
  uint8_t odd_byte = 0;
  bool odd = false;
  uint32_t folded = SumNative(src.data(), dst, src.size(), &odd_byte, &odd);
  uint32_t piece = AddNative(0, folded, odd, odd_byte);
  if (offset & 1) piece = uint16_t(piece << 8 | piece >> 8);
  return Fold(uint64_t(sum) + piece);
}

// A result of 0 over received data, checksum field included, means the data is intact.
uint16_t ChecksumFinish(uint32_t sum) { return uint16_t(~Fold(sum)); }

// On success `out` views into `packet`; nothing is copied.
DropReason ParseIp(std::span<const uint8_t> packet, IpPacket& out) {
  if (packet.empty()) return DropReason::kTruncated;
  const uint8_t* p = packet.data();
  uint8_t version = p[0] >> 4;
  if (version == 4) {
    if (packet.size() < 20) return DropReason::kTruncated;
    size_t ihl = size_t(p[0] & 0x0f) * 4;
    size_t total = Load16(p + 2);
    if (ihl < 20 || total < ihl) return DropReason::kBadHeader;
    // Bytes past the IPv4 total length are left out of the payload.
    if (total > packet.size() || ihl > packet.size()) return DropReason::kTruncated;
    // The header checksum covers the options too, since it spans ihl bytes.
    if (ChecksumFinish(ChecksumAdd(0, packet.subspan(0, ihl))) != 0) return DropReason::kBadChecksum;
    uint16_t frag = Load16(p + 6);
    // Any real IPv4 fragment, with more-fragments set or a nonzero offset, stops here before `out`
    // is filled, so that ParseFragment can take it. Don't-fragment is ignored.
    if ((frag & 0x2000) || (frag & 0x1fff)) return DropReason::kFragment;
    out.src = IpAddress::V4(p + 12);
    out.dst = IpAddress::V4(p + 16);
    out.protocol = p[9];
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
    std::span<const uint8_t> whole = packet.subspan(0, end);
    if (DropReason r = SkipIpv6Extensions(whole, next, off); r != DropReason::kNone) return r;
    if (next == kIpv6FragmentHeader) {
      // An atomic fragment (offset 0, no more fragments; RFC 6946) is the whole datagram.
      if (off + 8 > end) return DropReason::kTruncated;
      // The mask 0xfff9 covers the offset and the more flag but not the two reserved bits: a field
      // of 0x0001 is a real fragment, while 0x0006 still counts as atomic.
      if ((Load16(p + off + 2) & 0xfff9) != 0) return DropReason::kFragment;
      next = p[off];
      off += 8;
      if (DropReason r = SkipIpv6Extensions(whole, next, off); r != DropReason::kNone) return r;
      // A second Fragment header after an atomic one is refused.
      if (next == kIpv6FragmentHeader) return DropReason::kBadHeader;
    }
    out.src = IpAddress::V6(p + 8);
    out.dst = IpAddress::V6(p + 24);
    out.protocol = next;
    out.payload = packet.subspan(off, end - off);
    return DropReason::kNone;
  }
  return DropReason::kBadVersion;
}

// With `payload_sum_left`, checking is deferred: it receives the sum over the pseudo header and
// the TCP header, and PayloadChecksumOk later adds the data, so the data can be summed once, for
// example while it is copied. Without it, the whole segment is checked here. checksum_trusted
// skips both and leaves *payload_sum_left unwritten.
DropReason ParseTcp(const IpPacket& ip, TcpSegment& out, uint32_t* payload_sum_left) {
  const auto& s = ip.payload;
  if (s.size() < 20) return DropReason::kTruncated;
  const uint8_t* p = s.data();
  size_t offset = size_t(p[12] >> 4) * 4;
  if (offset < 20) return DropReason::kBadHeader;
  if (offset > s.size()) return DropReason::kTruncated;
  if (!ip.checksum_trusted) {
    if (payload_sum_left) {
      *payload_sum_left = ChecksumAdd(PseudoHeaderSum(ip.src, ip.dst, ip.protocol, s.size()), s.subspan(0, offset));
    } else if (!TransportChecksumOk(ip)) {
      return DropReason::kBadChecksum;
    }
  }
  out.src_port = Load16(p);
  out.dst_port = Load16(p + 2);
  out.seq = Load32(p + 4);
  out.ack = Load32(p + 8);
  out.flags = p[13];
  out.window = Load16(p + 14);
  out.mss = 0;
  // -1 means no window-scale option was seen. All option results are reset before the options are
  // read.
  out.window_scale = -1;
  out.sack_permitted = false;
  out.sack_count = 0;
  for (size_t i = 20; i < offset;) {
    uint8_t kind = p[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    // Every option other than end-of-list and no-operation needs a length byte inside the header.
    if (i + 1 >= offset) return DropReason::kBadHeader;
    size_t len = p[i + 1];
    if (len < 2 || i + len > offset) return DropReason::kBadHeader;
    if (kind == 2 && len == 4) out.mss = Load16(p + i + 2);
    // The shift is capped at 14, the largest that TCP allows.
    if (kind == 3 && len == 3) out.window_scale = int8_t(p[i + 2] > 14 ? 14 : p[i + 2]);
    if (kind == 4 && len == 2) out.sack_permitted = true;
    if (kind == 5 && len >= 10 && (len - 2) % 8 == 0) {
      // A malformed SACK option is ignored, as an unknown option would be.
      size_t n = std::min<size_t>((len - 2) / 8, kMaxSackBlocks);
      for (size_t b = 0; b < n; ++b) out.sack[b] = {Load32(p + i + 2 + 8 * b), Load32(p + i + 6 + 8 * b)};
      out.sack_count = uint8_t(n);
    }
    i += len;
  }
  out.data = s.subspan(offset);
  return DropReason::kNone;
}

// The UDP length field bounds the datagram: bytes after it are dropped, and the checksum covers
// exactly `len` bytes.
DropReason ParseUdp(const IpPacket& ip, UdpDatagram& out) {
  const auto& s = ip.payload;
  if (s.size() < 8) return DropReason::kTruncated;
  const uint8_t* p = s.data();
  size_t len = Load16(p + 4);
  if (len < 8) return DropReason::kBadHeader;
  if (len > s.size()) return DropReason::kTruncated;
  uint16_t checksum = Load16(p + 6);
  IpPacket exact = ip;
  exact.payload = s.subspan(0, len);
  // Over IPv4 a zero checksum means none was sent. Over IPv6 the checksum is always checked, zero
  // included.
  if (!ip.checksum_trusted && (checksum != 0 || ip.src.v6) && !TransportChecksumOk(exact))
    return DropReason::kBadChecksum;
  out.src_port = Load16(p);
  out.dst_port = Load16(p + 2);
  out.data = s.subspan(8, len - 8);
  return DropReason::kNone;
}

uint32_t ChecksumAddAt(uint32_t sum, size_t offset, std::span<const uint8_t> data) {
  return ChecksumCopyAt(sum, offset, nullptr, data);
}

// Completes a check that ParseTcp deferred through `payload_sum_left`.
bool PayloadChecksumOk(uint32_t sum_left, std::span<const uint8_t> payload) {
  return ChecksumFinish(ChecksumAdd(sum_left, payload)) == 0;
}

// The IPv4 header is kept with zero length and zero checksum, and ip_sum_ holds its folded sum
// uninverted. Write then only adds the total length and inverts, since the length is the only
// per-packet IPv4 field.
TcpHeaderTemplate::TcpHeaderTemplate(const Endpoint& src, const Endpoint& dst)
    : ip_{}, src_port_(src.port), dst_port_(dst.port) {
  ip_len_ = uint8_t(WriteIpHeader(ip_, src.addr, dst.addr, kProtoTcp, 0));
  if (!src.addr.v6) {
    // The length goes into the sum per packet.
    Store16(ip_ + 2, 0);
    Store16(ip_ + 10, 0);
    ip_sum_ = uint16_t(Fold(ChecksumAdd(0, {ip_, 20})));
  } else {
    ip_sum_ = 0;
  }
  // The pseudo-header sum with length 0; Write adds the segment length.
  pseudo_sum_ = uint16_t(PseudoHeaderSum(src.addr, dst.addr, kProtoTcp, 0));
}

size_t TcpHeaderTemplate::Write(std::span<uint8_t> out, const TcpHeaderFields& f,
                                std::span<const std::span<const uint8_t>> payload, bool partial_checksum) const {
  size_t data_len = 0;
  for (const auto& piece : payload) data_len += piece.size();
  // Each option takes 4 bytes, padded with no-operation bytes.
  size_t opt_len = (f.mss ? 4 : 0) + (f.window_scale >= 0 ? 4 : 0) + (f.sack_permitted ? 4 : 0);
  // SACK blocks take what is left of the 40 bytes of options.
  size_t sack_blocks = std::min(f.sack.size(), opt_len + 12 <= kMaxTcpOptions ? (kMaxTcpOptions - opt_len - 4) / 8 : 0);
  opt_len += sack_blocks ? 4 + 8 * sack_blocks : 0;
  size_t head_len = kTcpHeaderSize + opt_len;
  size_t tcp_len = head_len + data_len;
  bool v6 = ip_len_ == 40;
  // `out` only needs room for the headers; the payload is counted in the lengths but never written
  // here.
  if (out.size() < ip_len_ + head_len || (!v6 && ip_len_ + tcp_len > 0xffff) || (v6 && tcp_len > 0xffff)) return 0;
  uint8_t* p = out.data();
  std::memcpy(p, ip_, ip_len_);
  if (v6) {
    Store16(p + 4, uint16_t(tcp_len));
  } else {
    uint16_t total = uint16_t(20 + tcp_len);
    Store16(p + 2, total);
    // For example, a header sum S and total T give the checksum ~(S + T) after folding.
    Store16(p + 10, ChecksumFinish(uint32_t(ip_sum_) + total));
  }
  uint8_t* t = p + ip_len_;
  Store16(t, src_port_);
  Store16(t + 2, dst_port_);
  Store32(t + 4, f.seq);
  Store32(t + 8, f.ack);
  // The data offset counts 32-bit words in the upper nibble.
  t[12] = uint8_t((head_len / 4) << 4);
  t[13] = f.flags;
  Store16(t + 14, f.window);
  Store16(t + 16, 0);
  Store16(t + 18, 0);
  uint8_t* o = t + kTcpHeaderSize;
  if (f.mss) {
    o[0] = 2;
    o[1] = 4;
    Store16(o + 2, f.mss);
    o += 4;
  }
  if (f.window_scale >= 0) {
    o[0] = 1;  // padding so the header stays 4-byte aligned
    o[1] = 3;
    o[2] = 3;
    o[3] = uint8_t(f.window_scale);
    o += 4;
  }
  if (f.sack_permitted) {
    o[0] = 1;
    o[1] = 1;
    o[2] = 4;
    o[3] = 2;
    o += 4;
  }
  if (sack_blocks) {
    o[0] = 1;
    o[1] = 1;
    o[2] = 5;
    o[3] = uint8_t(2 + 8 * sack_blocks);
    o += 4;
    for (size_t b = 0; b < sack_blocks; ++b, o += 8) {
      Store32(o, f.sack[b].left);
      Store32(o + 4, f.sack[b].right);
    }
  }
  // With `partial_checksum`, the field holds only the pseudo-header sum, uninverted, for
  // CopyTcpCompletingChecksum or device offload to complete over the whole segment.
  uint32_t sum = Fold(uint64_t(pseudo_sum_) + (tcp_len & 0xffff) + (tcp_len >> 16));
  if (partial_checksum) {
    Store16(t + 16, uint16_t(sum));
  } else {
    sum = ChecksumAdd(sum, {t, head_len});
    size_t offset = head_len;
    for (const auto& piece : payload) {
      // Each piece is summed at its offset, so a piece of odd length does not shift the byte
      // halves of the next.
      sum = ChecksumAddAt(sum, offset, piece);
      offset += piece.size();
    }
    Store16(t + 16, ChecksumFinish(sum));
  }
  // Returns only the header size; the caller places the payload right after it.
  return ip_len_ + head_len;
}

size_t BuildTcpHeader(std::span<uint8_t> out, const TcpBuildSpec& spec,
                      std::span<const std::span<const uint8_t>> payload, bool partial_checksum) {
  return TcpHeaderTemplate(spec.src, spec.dst).Write(out, spec.fields, payload, partial_checksum);
}

// `head` is a header written with partial_checksum. It is copied into `out`, and the body is
// copied after it while being summed in the same pass.
void CopyTcpCompletingChecksum(std::span<uint8_t> out, std::span<const uint8_t> head,
                               std::span<const std::span<const uint8_t>> body) {
  uint8_t* p = out.data();
  std::memcpy(p, head.data(), head.size());
  // The IP header length comes from the version nibble: 40 for IPv6, otherwise the IPv4 header
  // length field.
  size_t ip_len = (head[0] >> 4) == 6 ? 40 : size_t(head[0] & 0x0f) * 4;
  // The field holds the pseudo-header sum, so the sum over the segment as it stands is
  // the whole sum.
  uint32_t sum = ChecksumAdd(0, head.subspan(ip_len));
  size_t at = head.size();
  for (const auto& piece : body) {
    // Offsets are relative to the start of the TCP header, so that pieces at odd positions are
    // swapped correctly.
    sum = ChecksumCopyAt(sum, at - ip_len, p + at, piece);
    at += piece.size();
  }
  Store16(p + ip_len + 16, ChecksumFinish(sum));
}

size_t BuildTcp(std::span<uint8_t> out, const TcpBuildSpec& spec, std::span<const uint8_t> data,
                std::span<const uint8_t> data2) {
  const std::span<const uint8_t> pieces[2] = {data, data2};
  size_t head = BuildTcpHeader(out, spec, pieces);
  // Unlike BuildTcpHeader, `out` here must also hold both data pieces.
  if (!head || out.size() < head + data.size() + data2.size()) return 0;
  if (!data.empty()) std::memcpy(out.data() + head, data.data(), data.size());
  if (!data2.empty()) std::memcpy(out.data() + head + data.size(), data2.data(), data2.size());
  return head + data.size() + data2.size();
}

size_t BuildUdp(std::span<uint8_t> out, const Endpoint& src, const Endpoint& dst, std::span<const uint8_t> data) {
  size_t udp_len = kUdpHeaderSize + data.size();
  size_t ip_len = IpHeaderSize(src.addr.v6);
  // The UDP datagram must fit in 65535 bytes less the IP header, for either family.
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
  // A computed sum of zero is sent as 0xffff, because zero in this field means no checksum.
  Store16(u + 6, c == 0 ? 0xffff : c);
  return ip_len + udp_len;
}

}  // namespace vexa::engine
