#include "engine/header/packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vexa::engine {
namespace {

Endpoint Ep(const char* ip, uint16_t port) { return {*IpAddress::Parse(ip), port}; }

std::vector<uint8_t> Tcp(const char* src, const char* dst, std::vector<uint8_t> data, uint8_t flags = kAck) {
  std::vector<uint8_t> buf(2000);
  TcpBuildSpec spec{Ep(src, 40000), Ep(dst, 80), 1000, 2000, flags, 512, 1400, 7};
  buf.resize(BuildTcp(buf, spec, data));
  return buf;
}

TEST(Packet, TcpRoundTripsForBothFamilies) {
  for (auto [src, dst] : {std::pair{"10.0.0.1", "10.77.0.1"}, std::pair{"fdfe::1", "fd77::1"}}) {
    auto pkt = Tcp(src, dst, {1, 2, 3, 4, 5}, kSyn | kAck);
    IpPacket ip;
    ASSERT_EQ(ParseIp(pkt, ip), DropReason::kNone) << src;
    EXPECT_EQ(ip.src.ToString(), src);
    EXPECT_EQ(ip.dst.ToString(), dst);
    TcpSegment seg;
    ASSERT_EQ(ParseTcp(ip, seg), DropReason::kNone);
    EXPECT_EQ(seg.src_port, 40000);
    EXPECT_EQ(seg.seq, 1000u);
    EXPECT_EQ(seg.ack, 2000u);
    EXPECT_EQ(seg.flags, kSyn | kAck);
    EXPECT_EQ(seg.mss, 1400);
    EXPECT_EQ(seg.window_scale, 7);
    EXPECT_EQ(std::vector<uint8_t>(seg.data.begin(), seg.data.end()), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  }
}

TEST(Packet, UdpRoundTripsAndOddLengthChecksums) {
  for (size_t n : {0, 1, 2, 3, 1471}) {
    std::vector<uint8_t> data(n, 0xa5), buf(2000);
    buf.resize(BuildUdp(buf, Ep("fdfe::1", 53), Ep("fd77::1", 5353), data));
    IpPacket ip;
    ASSERT_EQ(ParseIp(buf, ip), DropReason::kNone);
    UdpDatagram d;
    ASSERT_EQ(ParseUdp(ip, d), DropReason::kNone) << n;
    EXPECT_EQ(d.data.size(), n);
    EXPECT_EQ(d.dst_port, 5353);
  }
}

// A segment's payload in pieces of odd lengths (queue chunks) must sum like one buffer,
// and a partial checksum must be the pseudo-header sum a device completes, or that the
// copy into a device's ring completes.
TEST(Packet, HeaderOverPiecesMatchesTheWholePacket) {
  std::vector<uint8_t> data(3001);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 131 + 7);
  for (auto [src, dst] : {std::pair{"10.0.0.1", "10.77.0.1"}, std::pair{"fdfe::1", "fd77::1"}}) {
    TcpBuildSpec spec{Ep(src, 40000), Ep(dst, 80), 1000, 2000, kAck, 512};
    std::vector<uint8_t> whole(4000);
    whole.resize(BuildTcp(whole, spec, data));
    const std::span<const uint8_t> all(data);
    const std::span<const uint8_t> pieces[] = {all.subspan(0, 1), all.subspan(1, 1000), all.subspan(1001, 3),
                                               all.subspan(1004)};
    std::vector<uint8_t> head(100);
    size_t n = BuildTcpHeader(head, spec, pieces);
    ASSERT_GT(n, 0u);
    head.resize(n);
    head.insert(head.end(), data.begin(), data.end());
    EXPECT_EQ(head, whole) << src;

    std::vector<uint8_t> partial(100);
    n = BuildTcpHeader(partial, spec, pieces, true);
    partial.resize(n);
    partial.insert(partial.end(), data.begin(), data.end());
    // Completing it as a device does: the sum over the transport part, complemented.
    size_t ip_len = IpHeaderSize(spec.src.addr.v6);
    uint16_t c = ChecksumFinish(ChecksumAdd(0, std::span<const uint8_t>(partial).subspan(ip_len)));
    partial[ip_len + 16] = uint8_t(c >> 8);
    partial[ip_len + 17] = uint8_t(c);
    EXPECT_EQ(partial, whole) << src;

    std::vector<uint8_t> partial_head(100);
    partial_head.resize(BuildTcpHeader(partial_head, spec, pieces, true));
    std::vector<uint8_t> in_place(whole.size(), 0xee);
    CopyTcpCompletingChecksum(in_place, partial_head, pieces);
    EXPECT_EQ(in_place, whole) << src;
  }
}

TEST(Packet, ChecksumMatchesRfc1071Example) {
  // RFC 1071 section 3 example: the sum of these words is 0xddf2.
  std::vector<uint8_t> bytes{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(ChecksumAdd(0, bytes), 0xddf2u);
  EXPECT_EQ(ChecksumFinish(ChecksumAdd(0, bytes)), 0x220d);
}

// The word-at-a-time sum of RFC 1071, the reference for the wide one.
uint32_t ReferenceSum(uint32_t sum, std::span<const uint8_t> data) {
  uint64_t acc = sum;
  for (size_t i = 0; i + 1 < data.size(); i += 2) acc += uint32_t(data[i]) << 8 | data[i + 1];
  if (data.size() & 1) acc += uint32_t(data.back()) << 8;
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return uint32_t(acc);
}

// Ones'-complement sums are equal when they fold to the same value (0 and 0xffff alike).
bool SameSum(uint32_t a, uint32_t b) { return a % 0xffff == b % 0xffff; }

// Both loops: the widest the processor has, and the one every x86-64 has. Copying sums
// like summing alone, and copies every byte, nothing more.
TEST(Packet, WideChecksumMatchesTheWordByWordSumForEveryLengthAndAlignment) {
  std::vector<uint8_t> buffer(150000 + 8), copy(buffer.size() + 2);
  std::vector<size_t> lengths = {1447, 1448, 1460, 8960, 65535, 70000, 150000};
  for (size_t n = 0; n <= 140; ++n) lengths.push_back(n);
  for (bool baseline : {false, true}) {
    UseBaselineChecksum(baseline);
    // Patterns that carry often (all ones) and rarely (small values), and a mixed one.
    for (int pattern = 0; pattern < 3; ++pattern) {
      for (size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = pattern == 0 ? 0xff : pattern == 1 ? uint8_t(i % 3) : uint8_t(i * 131 + i / 7);
      for (size_t align = 0; align < 8; ++align) {
        for (size_t n : lengths) {
          if (align + n > buffer.size()) continue;
          std::span<const uint8_t> data(buffer.data() + align, n);
          for (uint32_t start : {0u, 0x1234u, 0xffffu}) {
            ASSERT_TRUE(SameSum(ChecksumAdd(start, data), ReferenceSum(start, data)))
                << "baseline " << baseline << " pattern " << pattern << " align " << align << " length " << n
                << " start " << start;
          }
          std::fill(copy.begin(), copy.end(), 0x5a);
          uint32_t copied = ChecksumCopyAt(0x1234, align, copy.data() + 1, data);
          ASSERT_TRUE(SameSum(copied, ChecksumAddAt(0x1234, align, data)))
              << "baseline " << baseline << " copying, align " << align << " length " << n;
          ASSERT_TRUE(std::equal(data.begin(), data.end(), copy.begin() + 1)) << "length " << n;
          ASSERT_EQ(copy[0], 0x5a);
          ASSERT_EQ(copy[n + 1], 0x5a) << "wrote past the end, length " << n;
        }
      }
    }
  }
  UseBaselineChecksum(false);
  // Pieces that start at odd offsets sum like the whole.
  std::span<const uint8_t> all(buffer.data(), 3001);
  uint32_t pieces = ChecksumAddAt(ChecksumAddAt(ChecksumAddAt(0, 0, all.subspan(0, 7)), 7, all.subspan(7, 1000)), 1007,
                                  all.subspan(1007));
  EXPECT_TRUE(SameSum(pieces, ReferenceSum(0, all)));
}

// One template serves every packet of a flow: lengths, checksums and fields are right
// for each, whatever the packet before it was.
TEST(Packet, HeaderTemplateServesPacketsOfEverySize) {
  std::vector<uint8_t> payload(8960);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7 + 3);
  for (auto [src, dst] : {std::pair{"10.0.0.1", "10.77.0.1"}, std::pair{"fdfe::1", "fd77::1"}}) {
    TcpHeaderTemplate header(Ep(dst, 443), Ep(src, 40001));
    uint32_t seq = 0xfffff000;  // across the wrap
    for (size_t n : {size_t(0), size_t(1), size_t(1448), size_t(8960), size_t(3)}) {
      std::span<const uint8_t> body[] = {std::span<const uint8_t>(payload).subspan(0, n)};
      std::vector<uint8_t> packet(100);
      TcpHeaderFields fields{seq, 77, uint8_t(kAck | (n ? kPsh : 0)), uint16_t(1000 + n)};
      size_t head = header.Write(packet, fields, {body, n ? 1u : 0u});
      ASSERT_GT(head, 0u);
      packet.resize(head);
      packet.insert(packet.end(), payload.begin(), payload.begin() + n);
      IpPacket ip;
      ASSERT_EQ(ParseIp(packet, ip), DropReason::kNone) << src << " " << n;
      TcpSegment seg;
      ASSERT_EQ(ParseTcp(ip, seg), DropReason::kNone) << src << " " << n;
      EXPECT_EQ(ip.src.ToString(), dst);
      EXPECT_EQ(seg.src_port, 443);
      EXPECT_EQ(seg.dst_port, 40001);
      EXPECT_EQ(seg.seq, seq);
      EXPECT_EQ(seg.ack, 77u);
      EXPECT_EQ(seg.flags, fields.flags);
      EXPECT_EQ(seg.window, fields.window);
      EXPECT_EQ(seg.data.size(), n);
      seq += uint32_t(n);
    }
  }
}

TEST(Packet, MalformedPacketsAreDroppedWithTheirReason) {
  auto good = Tcp("10.0.0.1", "10.77.0.1", {9, 9, 9});
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> mutate;
    DropReason ip_reason;
    DropReason tcp_reason;
  };
  std::vector<Case> cases = {
      {"empty", [](auto& p) { p.clear(); }, DropReason::kTruncated, {}},
      {"short header", [](auto& p) { p.resize(19); }, DropReason::kTruncated, {}},
      {"version 5", [](auto& p) { p[0] = 0x55; }, DropReason::kBadVersion, {}},
      {"ihl below 5", [](auto& p) { p[0] = 0x44; }, DropReason::kBadHeader, {}},
      {"total length beyond data", [](auto& p) { p.resize(p.size() - 1); }, DropReason::kTruncated, {}},
      {"header checksum", [](auto& p) { p[8] ^= 1; }, DropReason::kBadChecksum, {}},
      {"more fragments",
       [](auto& p) {
         p[6] |= 0x20;
         p[10] = p[11] = 0;
         auto c = ChecksumFinish(ChecksumAdd(0, {p.data(), 20}));
         p[10] = uint8_t(c >> 8);
         p[11] = uint8_t(c);
       },
       DropReason::kFragment,
       {}},
      {"tcp payload flipped", [](auto& p) { p.back() ^= 0xff; }, DropReason::kNone, DropReason::kBadChecksum},
      {"tcp data offset too small", [](auto& p) { p[20 + 12] = 0x40; }, DropReason::kNone, DropReason::kBadHeader},
      {"tcp data offset beyond segment", [](auto& p) { p[20 + 12] = 0xf0; }, DropReason::kNone, DropReason::kTruncated},
  };
  for (auto& c : cases) {
    auto p = good;
    c.mutate(p);
    IpPacket ip;
    DropReason r = ParseIp(p, ip);
    EXPECT_EQ(r, c.ip_reason) << c.name;
    if (r == DropReason::kNone) {
      TcpSegment seg;
      EXPECT_EQ(ParseTcp(ip, seg), c.tcp_reason) << c.name;
    }
  }
}

TEST(Packet, Ipv6ExtensionHeadersAreSkippedAndFragmentsReported) {
  std::vector<uint8_t> udp(2000);
  udp.resize(BuildUdp(udp, Ep("fdfe::1", 1), Ep("fd77::1", 2), std::vector<uint8_t>{7}));
  // Insert an 8-byte hop-by-hop header in front of the UDP header.
  std::vector<uint8_t> p(udp.begin(), udp.begin() + 40);
  p.insert(p.end(), {17, 0, 1, 4, 0, 0, 0, 0});
  p.insert(p.end(), udp.begin() + 40, udp.end());
  p[6] = 0;
  p[5] = uint8_t(p[5] + 8);
  IpPacket ip;
  ASSERT_EQ(ParseIp(p, ip), DropReason::kNone);
  EXPECT_EQ(ip.protocol, kProtoUdp);
  UdpDatagram d;
  EXPECT_EQ(ParseUdp(ip, d), DropReason::kNone);
  p[40] = 44;  // the next header is a fragment header
  p.insert(p.begin() + 48, {17, 0, 0, 0, 0, 0, 0, 9});
  p[5] = uint8_t(p[5] + 8);
  // An atomic fragment (offset 0, no more to come) is the whole datagram.
  ASSERT_EQ(ParseIp(p, ip), DropReason::kNone);
  EXPECT_EQ(ip.protocol, kProtoUdp);
  EXPECT_EQ(ParseUdp(ip, d), DropReason::kNone);
  p[51] = 1;  // more fragments follow
  EXPECT_EQ(ParseIp(p, ip), DropReason::kFragment);
  p[41] = 200;  // the extension header claims more than the packet holds
  EXPECT_EQ(ParseIp(p, ip), DropReason::kTruncated);
}

}  // namespace
}  // namespace vexa::engine
