#pragma once
// Parsing and building of the IP packets that cross the tunnel device: IPv4 and IPv6
// headers (IPv6 extension headers are skipped; fragments are reported as such and
// reassembled in network/, their wire format is ip_fragment.h), TCP and UDP with their
// checksums. Parsing never trusts a length field: anything malformed,
// truncated or unsupported is reported with a reason so the caller can count and drop
// it. Building writes into a caller-owned buffer and never allocates.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/header/ip_address.h"

namespace vexa::engine {

inline constexpr uint8_t kProtoTcp = 6;
inline constexpr uint8_t kProtoUdp = 17;
inline constexpr uint8_t kProtoIcmp = 1;
inline constexpr uint8_t kProtoIcmpV6 = 58;
inline constexpr uint8_t kIpv6FragmentHeader = 44;

enum class DropReason : uint8_t {
  kNone = 0,
  kTruncated,    // shorter than a header or than its own length fields say
  kBadVersion,   // neither IPv4 nor IPv6
  kBadHeader,    // inconsistent header fields (IHL, data offset, lengths)
  kBadChecksum,  // IPv4 header, TCP or UDP checksum wrong
  kFragment,     // a fragment: reassembled, or dropped as this reason (overlapping, too
                 // long, timed out or over the memory bound: network/reassembly.h)
  kUnsupported,  // a transport the engine does not forward
  // Destinations of the local network that never go to the proxy (destination_filter.h).
  kMulticast,
  kBroadcast,
  kLinkLocal,
  kUnspecified,
  kUdpRefused,  // a new UDP flow while the proxy's refusal of UDP is remembered
  kCount
};
const char* DropReasonName(DropReason r);

struct IpPacket {
  IpAddress src;
  IpAddress dst;
  uint8_t protocol = 0;
  std::span<const uint8_t> payload;  // the transport header and its data
  // The device already verified the transport checksum, or the packet came from this
  // machine with the checksum left for the hardware to fill (offloads): do not check it.
  bool checksum_trusted = false;
};

// TCP header flags.
enum : uint8_t { kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kUrg = 0x20 };

// One block of a SACK option (RFC 2018): the sequence numbers [left, right) received.
struct SackBlock {
  uint32_t left = 0;
  uint32_t right = 0;
  friend bool operator==(const SackBlock&, const SackBlock&) = default;
};
inline constexpr size_t kMaxSackBlocks = 4;  // what 40 bytes of options hold

struct TcpSegment {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  uint16_t mss = 0;             // 0 when the option is absent
  int8_t window_scale = -1;     // -1 when the option is absent
  bool sack_permitted = false;  // the SACK-permitted option (SYN)
  uint8_t sack_count = 0;       // blocks of a SACK option, in the order they came
  SackBlock sack[kMaxSackBlocks];
  std::span<const uint8_t> data;

  std::span<const SackBlock> sack_blocks() const { return {sack, sack_count}; }
};

struct UdpDatagram {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  std::span<const uint8_t> data;
};

// Parses the IP header; on success `out` views into `packet`. A fragment of a larger
// datagram gives kFragment (an IPv6 atomic fragment is taken as the whole datagram).
DropReason ParseIp(std::span<const uint8_t> packet, IpPacket& out);
// Skips the IPv6 extension headers that may precede the transport header (hop-by-hop,
// routing, destination options) in `packet` from `offset`, whose header is `next`;
// leaves both at the first header that is none of them.
DropReason SkipIpv6Extensions(std::span<const uint8_t> packet, uint8_t& next, size_t& offset);
// Parses and checksums the TCP segment inside `ip` (unless the device vouched for the
// checksum, see IpPacket::checksum_trusted). With `payload_sum_left`, an unvouched
// checksum is only begun: the sum over the pseudo header and the TCP header goes there,
// and the caller adds the payload (at an even offset) and checks that ChecksumFinish
// gives 0, so that a payload it copies anyway is read only once.
DropReason ParseTcp(const IpPacket& ip, TcpSegment& out, uint32_t* payload_sum_left = nullptr);
// Finishes such a begun checksum over the payload: true when it is right.
bool PayloadChecksumOk(uint32_t sum_left, std::span<const uint8_t> payload);
// Parses and checksums the UDP datagram inside `ip` (a zero IPv4 UDP checksum means none).
DropReason ParseUdp(const IpPacket& ip, UdpDatagram& out);

// The sum over the pseudo header of a transport checksum (RFC 768, 793; RFC 8200 8.1).
uint32_t PseudoHeaderSum(const IpAddress& src, const IpAddress& dst, uint8_t proto, size_t length);
// Writes the IP header of a packet of its own carrying `payload_len` bytes of `proto`
// (IPv4: don't-fragment set, identification 0); returns its size, 20 or 40.
size_t WriteIpHeader(uint8_t* out, const IpAddress& src, const IpAddress& dst, uint8_t proto, size_t payload_len);

// Ones'-complement sum helpers (RFC 1071), exposed for tests.
uint32_t ChecksumAdd(uint32_t sum, std::span<const uint8_t> data);
uint16_t ChecksumFinish(uint32_t sum);

inline size_t IpHeaderSize(bool v6) { return v6 ? 40 : 20; }
inline constexpr size_t kTcpHeaderSize = 20;
inline constexpr size_t kMaxTcpOptions = 40;
// The bytes a SACK option with `blocks` blocks takes in a header (padding included).
inline constexpr size_t SackOptionSize(size_t blocks) { return blocks ? 4 + 8 * blocks : 0; }
inline constexpr size_t kUdpHeaderSize = 8;

// Adds `data` to a running sum as if it started `offset` bytes into the summed range
// (pieces of odd length shift the byte lanes of the pieces after them).
uint32_t ChecksumAddAt(uint32_t sum, size_t offset, std::span<const uint8_t> data);
// ChecksumAddAt that also copies `src` to `dst` (src.size() bytes; none when null), in
// the same pass.
uint32_t ChecksumCopyAt(uint32_t sum, size_t offset, uint8_t* dst, std::span<const uint8_t> src);
// Tests: sum with the loop every x86-64 has, even where a wider one is available.
void UseBaselineChecksum(bool baseline);

// The TCP header fields that change from packet to packet.
struct TcpHeaderFields {
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  uint16_t mss = 0;                      // SYN option, 0 for none
  int8_t window_scale = -1;              // SYN option, -1 for none
  bool sack_permitted = false;           // SYN option
  std::span<const SackBlock> sack = {};  // a SACK option with these blocks (as many as fit)
};

// A TCP packet of its own: its endpoints and header fields.
struct TcpBuildSpec {
  Endpoint src;
  Endpoint dst;
  TcpHeaderFields fields;
};

// The IP and TCP headers of one direction of a flow, prepared once: per packet only the
// lengths, sequence numbers, flags, window and checksums are written, and the sums over
// the addresses are cached. Every TCP header the engine sends is written here.
class TcpHeaderTemplate {
 public:
  TcpHeaderTemplate(const Endpoint& src, const Endpoint& dst);

  // Writes the IP and TCP headers of a packet whose payload is the concatenation of
  // `payload` into `out`, without copying the payload; returns the header size, or 0
  // when `out` is too small or the packet too large. With `partial_checksum` the TCP
  // checksum field holds only the pseudo-header sum, for a device that completes it
  // (the payload is then not read at all); otherwise the full checksum over the pieces.
  size_t Write(std::span<uint8_t> out, const TcpHeaderFields& fields, std::span<const std::span<const uint8_t>> payload,
               bool partial_checksum = false) const;

 private:
  uint8_t ip_[40];       // the IP header with zero length and checksum
  uint8_t ip_len_;       // 20 or 40
  uint16_t ip_sum_;      // IPv4: the folded sum of ip_
  uint16_t pseudo_sum_;  // the folded sum of addresses and protocol
  uint16_t src_port_;
  uint16_t dst_port_;
};

// TcpHeaderTemplate::Write for a packet of its own.
size_t BuildTcpHeader(std::span<uint8_t> out, const TcpBuildSpec& spec,
                      std::span<const std::span<const uint8_t>> payload, bool partial_checksum = false);

// Copies a TCP packet built with `partial_checksum` (headers, then the payload in pieces)
// into `out`, which must hold all of it, and completes its checksum while copying: one
// pass over the payload where summing and then copying would take two.
void CopyTcpCompletingChecksum(std::span<uint8_t> out, std::span<const uint8_t> head,
                               std::span<const std::span<const uint8_t>> body);

// Writes a whole IP+TCP packet carrying `data` into `out`; returns its size, or 0 when
// `out` is too small. The two span pieces of data are concatenated.
size_t BuildTcp(std::span<uint8_t> out, const TcpBuildSpec& spec, std::span<const uint8_t> data,
                std::span<const uint8_t> data2 = {});

// Writes a whole IP+UDP packet; returns its size, or 0 when `out` is too small.
size_t BuildUdp(std::span<uint8_t> out, const Endpoint& src, const Endpoint& dst, std::span<const uint8_t> data);

}  // namespace vexa::engine
