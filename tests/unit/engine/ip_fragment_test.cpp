// Fragments on the wire, their reassembly within bounds on a simulated clock, and the
// ICMP errors the stack sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "engine/header/icmp.h"
#include "engine/header/ip_fragment.h"
#include "engine/header/packet.h"
#include "engine/network/icmp_rate_limit.h"
#include "engine/network/reassembly.h"
#include "tests/unit/engine/fake_device.h"

namespace vexa::engine::ip_fragment_test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The address is dereferenced without a check, so only literals that parse are passed.
Endpoint Ep(const char* address, uint16_t port) { return {*IpAddress::Parse(address), port}; }

// Bytes vary with position (i * 7, plus one more every 251 bytes, kept to 8 bits). A piece
// reassembled at the wrong offset therefore breaks the comparison with `data`.
Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + i / 251);
  return b;
}

std::vector<Bytes> Fragments(const Endpoint& from, const Endpoint& to, const Bytes& data, size_t mtu,
                             uint32_t id = 77) {
  return test_support::ClientUdpFragments(from, to, data, mtu, id);
}

// Records a test failure, without stopping, when ParseFragment reports a drop reason.
IpFragment Read(const Bytes& packet) {
  IpFragment f;
  EXPECT_EQ(ParseFragment(packet, f), DropReason::kNone);
  return f;
}

TEST(IpFragment, DatagramsCutForTheLinkComeBackWhole) {
  for (const char* family : {"v4", "v6"}) {
    bool v6 = family[1] == '6';
    Endpoint from = v6 ? Ep("fd77::1", 53) : Ep("10.77.0.1", 53);
    Endpoint to = v6 ? Ep("fdfe:dcba:9876::1", 40000) : Ep("172.31.0.1", 40000);
    Bytes data = Pattern(4000);
    // 4000 data bytes plus the 8-byte UDP header make 4008. IPv4 cuts 1256-byte pieces (1280 less
    // the 20-byte header, down to a multiple of 8), giving 3 pieces and 240 left over. IPv6 cuts
    // 1232 (1280 less 40 and the 8-byte fragment header), giving 3 pieces and 312 left over.
    // Either way there are 4 pieces.
    auto pieces = Fragments(from, to, data, 1280);
    ASSERT_EQ(pieces.size(), v6 ? 4u : 4u) << family;
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_LE(pieces[i].size(), 1280u) << family;
      IpPacket ip;
      // Every fragment is reported as one (an IPv4 header's checksum is checked first).
      EXPECT_EQ(ParseIp(pieces[i], ip), DropReason::kFragment) << family << " " << i;
      IpFragment f = Read(pieces[i]);
      EXPECT_EQ(f.id, 77u);
      EXPECT_EQ(f.more, i + 1 < pieces.size());
      // Offsets count bytes and always fall on 8-byte units, as the wire field requires.
      EXPECT_EQ(f.offset % 8, 0u);
      if (!v6) {
        // Byte 6 of an IPv4 header holds the flags, and 0x40 is the don't-fragment bit.
        EXPECT_FALSE(pieces[i][6] & 0x40) << "don't-fragment is clear on a fragment";
      }
    }
    // Out of order, as a link may deliver them.
    std::reverse(pieces.begin(), pieces.end());
    Reassembler r;
    Reassembler::Datagram d;
    TimePoint now{};
    // Every reversed piece but the last (the original first) is held. That last one completes the
    // datagram.
    for (size_t i = 0; i + 1 < pieces.size(); ++i)
      EXPECT_EQ(r.Add(Read(pieces[i]), now, d), Reassembler::Outcome::kPending);
    ASSERT_EQ(r.Add(Read(pieces.back()), now, d), Reassembler::Outcome::kComplete) << family;
    EXPECT_EQ(d.src, from.addr);
    EXPECT_EQ(d.dst, to.addr);
    EXPECT_EQ(d.protocol, kProtoUdp);
    IpPacket ip{d.src, d.dst, d.protocol, d.payload};
    UdpDatagram u;
    ASSERT_EQ(ParseUdp(ip, u), DropReason::kNone) << "the checksum over the whole datagram holds";
    EXPECT_EQ(Bytes(u.data.begin(), u.data.end()), data);
    // Completion frees the entry, so no datagram or memory stays counted.
    EXPECT_EQ(r.datagrams(), 0u);
    EXPECT_EQ(r.memory(), 0u);
  }
}

// Each case feeds fragments of one or more datagrams (by index into a datagram's
// pieces) and says what the reassembler must make of them.
TEST(Reassembler, BoundsAndOverlaps) {
  Endpoint from4 = Ep("172.31.0.1", 5000), to4 = Ep("10.77.0.1", 7);
  Endpoint from6 = Ep("fdfe:dcba:9876::1", 5000), to6 = Ep("fd77::1", 7);
  Bytes data = Pattern(3000);
  auto v4 = Fragments(from4, to4, data, 1280, 1);     // 3 pieces: 1256, 1256, 496
  auto v6 = Fragments(from6, to6, data, 1280, 1);     // 3 pieces: 1232, 1232, 544
  auto other = Fragments(from4, to4, data, 1280, 2);  // another datagram
  ASSERT_EQ(v4.size(), 3u);
  ASSERT_EQ(v6.size(), 3u);
  struct Step {
    const Bytes* packet;
    std::chrono::seconds at;
    Reassembler::Outcome want;
  };
  using O = Reassembler::Outcome;
  // The offset field sits at bytes 6-7 in IPv4 and at 42-43 in IPv6 (after the 40-byte header,
  // inside the fragment header). IPv4 counts 8-byte units in its low 13 bits, so subtracting 1
  // moves the fragment 8 bytes. IPv6 keeps the offset from bit 3 up, so subtracting 8 does the
  // same.
  auto overlapping = [](const Bytes& piece) {
    // The same fragment moved 8 bytes back: its start overlaps the one before.
    Bytes p = piece;
    bool v6 = p[0] >> 4 == 6;
    size_t at = v6 ? 42 : 6;
    uint16_t field = uint16_t(p[at] << 8 | p[at + 1]);
    field = uint16_t(field - (v6 ? 8 : 1));
    p[at] = uint8_t(field >> 8);
    p[at + 1] = uint8_t(field);
    // Only IPv4 headers carry a checksum, so it is zeroed and recomputed over the 20-byte header.
    if (!v6) {
      p[10] = p[11] = 0;
      uint16_t c = ChecksumFinish(ChecksumAdd(0, {p.data(), 20}));
      p[10] = uint8_t(c >> 8);
      p[11] = uint8_t(c);
    }
    return p;
  };
  Bytes v4_overlap = overlapping(v4[1]), v6_overlap = overlapping(v6[1]);
  Bytes v4_odd = v4[0];
  v4_odd.pop_back();  // more fragments follow, yet not whole 8-byte units
  // The IPv4 total length (bytes 2-3) drops by the removed byte, then the header checksum is
  // redone. The fragment thus reads as 1255 data bytes with more fragments set.
  v4_odd[3] = uint8_t(v4_odd[3] - 1);
  v4_odd[10] = v4_odd[11] = 0;
  uint16_t c = ChecksumFinish(ChecksumAdd(0, {v4_odd.data(), 20}));
  v4_odd[10] = uint8_t(c >> 8);
  v4_odd[11] = uint8_t(c);
  struct Case {
    const char* name;
    std::vector<Step> steps;
    uint64_t dropped;
  } cases[] = {
      {"an exact duplicate is dropped alone",
       {{&v4[0], 0s, O::kPending}, {&v4[0], 0s, O::kDropped}, {&v4[2], 0s, O::kPending}, {&v4[1], 0s, O::kComplete}},
       1},
      {"an overlap gives the IPv4 datagram up, and its later fragments",
       {{&v4[0], 0s, O::kPending},
        {&v4_overlap, 0s, O::kDropped},
        {&v4[1], 0s, O::kDropped},
        {&v4[2], 0s, O::kDropped}},
       4},
      {"an overlap gives the IPv6 datagram up (RFC 5722)",
       {{&v6[0], 0s, O::kPending}, {&v6_overlap, 0s, O::kDropped}, {&v6[2], 0s, O::kDropped}},
       3},
      {"after its time a given-up datagram's id starts afresh",
       {{&v4[0], 0s, O::kPending},
        {&v4_overlap, 0s, O::kDropped},
        {&v4[0], 30s, O::kPending},
        {&v4[1], 30s, O::kPending},
        {&v4[2], 30s, O::kComplete}},
       2},
      {"IPv4 gives a datagram up 30 s after its first fragment",
       {{&v4[0], 0s, O::kPending}, {&v4[1], 29s, O::kPending}, {&v4[2], 30s, O::kPending}},
       2},
      {"IPv6 waits 60 s", {{&v6[0], 0s, O::kPending}, {&v6[1], 59s, O::kPending}, {&v6[2], 59s, O::kComplete}}, 0},
      {"more fragments must carry whole 8-byte units", {{&v4_odd, 0s, O::kDropped}}, 1},
      {"two datagrams at once",
       {{&v4[0], 0s, O::kPending},
        {&other[2], 0s, O::kPending},
        {&other[0], 0s, O::kPending},
        {&v4[1], 0s, O::kPending},
        {&v4[2], 0s, O::kComplete},
        {&other[1], 0s, O::kComplete}},
       0},
  };
  // Each case gets a new Reassembler, and times are offsets from a zero TimePoint. dropped()
  // counts fragments, both refused ones and ones held by a datagram that is given up. In the 30 s
  // case it is 2: v4[0] and v4[1] go, and v4[2] starts a new datagram.
  for (const auto& c : cases) {
    Reassembler r;
    Reassembler::Datagram d;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      EXPECT_EQ(r.Add(Read(*s.packet), TimePoint{} + s.at, d), s.want) << c.name << ", step " << i;
      if (s.want == O::kComplete) {
        // A whole datagram here is the 8-byte UDP header plus the 3000 data bytes.
        EXPECT_EQ(d.payload.size(), 8 + data.size()) << c.name;
      }
    }
    EXPECT_EQ(r.dropped(), c.dropped) << c.name;
  }
}

TEST(Reassembler, MemoryIsBoundedAndTheOldestDatagramsGoFirst) {
  Endpoint from = Ep("172.31.0.1", 5000), to = Ep("10.77.0.1", 7);
  Bytes data = Pattern(3000);
  // Room for the first pieces of two datagrams, not three; and for one whole datagram.
  Reassembler::Limits limits;
  // A held fragment costs its bytes plus kFragmentOverhead, and a datagram adds kDatagramOverhead.
  // Two first pieces fit, while the 500 bytes left cannot hold a third 1256-byte piece.
  limits.memory = 2 * (1256 + Reassembler::kFragmentOverhead + Reassembler::kDatagramOverhead) + 500;
  Reassembler r(limits);
  Reassembler::Datagram d;
  std::vector<std::vector<Bytes>> datagrams;
  for (uint32_t id = 1; id <= 3; ++id) datagrams.push_back(Fragments(from, to, data, 1280, id));
  TimePoint now{};
  // Time advances 1 s per datagram, so the first is the oldest when the third needs room.
  for (auto& pieces : datagrams) {
    EXPECT_EQ(r.Add(Read(pieces[0]), now, d), Reassembler::Outcome::kPending);
    now += 1s;
    EXPECT_LE(r.memory(), limits.memory);
  }
  EXPECT_EQ(r.datagrams(), 2u) << "the first datagram made room for the third";
  EXPECT_EQ(r.dropped(), 1u);
  // The third completes (making room as it goes); the first never will.
  EXPECT_EQ(r.Add(Read(datagrams[2][1]), now, d), Reassembler::Outcome::kPending);
  EXPECT_EQ(r.Add(Read(datagrams[2][2]), now, d), Reassembler::Outcome::kComplete);
  // The first datagram's first piece was evicted, so pieces 1 and 2 start a new entry that can
  // only wait.
  EXPECT_EQ(r.Add(Read(datagrams[0][1]), now, d), Reassembler::Outcome::kPending);
  EXPECT_EQ(r.Add(Read(datagrams[0][2]), now, d), Reassembler::Outcome::kPending);
  // 30 s after those pieces arrived, the IPv4 limit has passed, so Expire leaves nothing held.
  r.Expire(now + 30s);
  EXPECT_EQ(r.datagrams(), 0u);
  EXPECT_EQ(r.memory(), 0u);
}

// BuildPortUnreachable answers from the server to the client. It writes an 8-byte ICMP header and
// quotes the whole offending datagram if small, or kIcmpV4Quote or kIcmpV6Quote bytes of it if
// large. Type and code are 3/3 for IPv4 and 1/4 for IPv6.
TEST(Icmp, PortUnreachableQuotesTheDatagramAndSumsRight) {
  struct Case {
    Endpoint client, server;
    size_t data;
    uint8_t type, code;
    size_t quote;
  } cases[] = {
      {Ep("172.31.0.1", 40000), Ep("198.18.0.9", 123), 48, 3, 3, 20 + 8 + 48},
      {Ep("172.31.0.1", 40000), Ep("198.18.0.9", 123), 2000, 3, 3, kIcmpV4Quote},
      {Ep("fdfe:dcba:9876::1", 40000), Ep("fdfe:dcba:fffe::9", 123), 48, 1, 4, 40 + 8 + 48},
      {Ep("fdfe:dcba:9876::1", 40000), Ep("fdfe:dcba:fffe::9", 123), 2000, 1, 4, kIcmpV6Quote},
  };
  for (const auto& c : cases) {
    Bytes offending(2100);
    offending.resize(BuildUdp(offending, c.client, c.server, Pattern(c.data)));
    Bytes out(1500);
    out.resize(BuildPortUnreachable(out, c.server.addr, offending));
    ASSERT_FALSE(out.empty());
    IpPacket ip;
    ASSERT_EQ(ParseIp(out, ip), DropReason::kNone);
    EXPECT_EQ(ip.src, c.server.addr);
    EXPECT_EQ(ip.dst, c.client.addr);
    EXPECT_EQ(ip.protocol, c.client.addr.v6 ? kProtoIcmpV6 : kProtoIcmp);
    ASSERT_EQ(ip.payload.size(), 8 + c.quote);
    EXPECT_EQ(ip.payload[0], c.type);
    EXPECT_EQ(ip.payload[1], c.code);
    // ICMPv6's checksum covers a pseudo-header, while ICMPv4's covers only the message. Summing a
    // correct message together with its checksum then finishes to 0.
    uint32_t sum = c.client.addr.v6 ? PseudoHeaderSum(ip.src, ip.dst, kProtoIcmpV6, ip.payload.size()) : 0;
    EXPECT_EQ(ChecksumFinish(ChecksumAdd(sum, ip.payload)), 0) << "checksum";
    EXPECT_TRUE(std::equal(ip.payload.begin() + 8, ip.payload.end(), offending.begin())) << "the quote";
  }
  Bytes out(1500);
  // An IPv6 source with an IPv4 datagram (0x45 opens an IPv4 header) builds nothing and returns 0.
  EXPECT_EQ(BuildPortUnreachable(out, *IpAddress::Parse("fd77::1"), Bytes(60, 0x45)), 0u) << "families differ";
}

// A burst of 50 passes at once, and then the limit refills at 1000 per second: 10 ms later exactly
// 10 more pass.
TEST(Icmp, ErrorsAreRateLimited) {
  IcmpRateLimit limit;
  TimePoint now = TimePoint{} + 1h;
  int sent = 0;
  for (int i = 0; i < 200; ++i) sent += limit.Allow(now);
  EXPECT_EQ(sent, 50) << "a burst";
  now += 10ms;
  sent = 0;
  for (int i = 0; i < 200; ++i) sent += limit.Allow(now);
  EXPECT_EQ(sent, 10) << "then 1000 a second";
}

}  // namespace
}  // namespace vexa::engine::ip_fragment_test
