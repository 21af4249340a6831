// Address text in and out (the same on every platform), the address predicates and CIDR
// prefixes.
#include "engine/header/ip_address.h"

#include <gtest/gtest.h>

#include "engine/header/ip_prefix.h"

namespace vexa::engine {
namespace {

// Each accepted text must parse to the expected family and print back in canonical form. That
// means lowercase hex, and the longest run of zero groups (the first of equal runs) compressed to
// ::. A lone zero group is left as it is. A trailing dotted quad is kept only for the ::ffff:
// mapped form.
TEST(IpAddress, ParsesAndPrintsCanonically) {
  struct Case {
    const char* in;
    const char* out;
    bool v6;
  } cases[] = {
      {"172.31.0.1", "172.31.0.1", false},
      {"0.0.0.0", "0.0.0.0", false},
      {"255.255.255.255", "255.255.255.255", false},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1", true},  // mapped: IPv6, printed mixed
      {"::ffff:a00:1", "::ffff:10.0.0.1", true},
      {"::10.0.0.1", "::a00:1", true},  // the deprecated compatible form is plain IPv6
      {"::2", "::2", true},
      {"fdfe:dcba:9876::1", "fdfe:dcba:9876::1", true},
      {"FDFE:DCBA:9876:0:0:0:0:1", "fdfe:dcba:9876::1", true},
      {"::", "::", true},
      {"::1", "::1", true},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3", true},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4", true},
      {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0", true},  // a single zero group stays
      {"fe80::1:0:0:0", "fe80::1:0:0:0", true},      // equal runs: the first is compressed
      {"fe80:0:0:1::", "fe80:0:0:1::", true},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", true},
  };
  for (const auto& c : cases) {
    auto ip = IpAddress::Parse(c.in);
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(ip->v6, c.v6) << c.in;
    EXPECT_EQ(ip->ToString(), c.out) << c.in;
  }
  // These are refused: an octet above 255 or with a leading zero, too few or too many groups, and
  // surrounding spaces. So are two ::, a group of five digits, a dotted quad before the end, a
  // zone index, brackets, the empty string and a plain word.
  for (const char* bad : {"256.1.1.1", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.4 ", " 1.2.3.4", "1::2::3",
                          "12345::", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", "1.2.3.4::" /* IPv4 only at the end */,
                          "::ffff:1.2.3", "fe80::1%1", "[::1]", "", "vexa"})
    EXPECT_FALSE(IpAddress::Parse(bad)) << bad;
}

TEST(IpAddress, MappedFormIsAnotherWireAddress) {
  const IpAddress v4 = *IpAddress::Parse("172.31.0.1");
  const IpAddress mapped = *IpAddress::Parse("::ffff:172.31.0.1");
  // Mapped and plain IPv4 compare unequal. Only Unmapped turns the mapped form into its IPv4
  // address, and it returns every other address, IPv4 included, unchanged.
  EXPECT_FALSE(v4 == mapped);  // the stack keys flows by the address on the wire
  EXPECT_TRUE(mapped.IsV4Mapped());
  EXPECT_FALSE(v4.IsV4Mapped());
  EXPECT_EQ(mapped.Unmapped(), v4);
  EXPECT_EQ(v4.Unmapped(), v4);
  // Near misses of the ::ffff: prefix (compatible form, another tag, a nonzero leading group) are
  // not mapped.
  for (const char* other : {"::172.31.0.1", "::fffe:172.31.0.1", "1::ffff:172.31.0.1"}) {
    EXPECT_FALSE(IpAddress::Parse(other)->IsV4Mapped()) << other;
    EXPECT_EQ(IpAddress::Parse(other)->Unmapped(), *IpAddress::Parse(other)) << other;
  }
}

TEST(IpAddress, Predicates) {
  struct Case {
    const char* in;
    bool unspecified;
    bool loopback;
  } cases[] = {
      {"0.0.0.0", true, false},           {"::", true, false},          {"127.0.0.1", false, true},
      {"127.255.0.9", false, true},       {"::1", false, true},         {"128.0.0.1", false, false},
      {"::ffff:127.0.0.1", false, false},  // the mapped form is neither: callers unmap
      {"::ffff:0.0.0.0", false, false},   {"::ffff:0:1", false, false}, {"0.0.0.1", false, false},
  };
  for (const auto& c : cases) {
    auto ip = IpAddress::Parse(c.in);
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(ip->IsUnspecified(), c.unspecified) << c.in;
    EXPECT_EQ(ip->IsLoopback(), c.loopback) << c.in;
  }
}

TEST(IpPrefix, CidrGivesNetworkAndLength) {
  struct Case {
    const char* in;
    const char* network;
    int length;
  } cases[] = {
      {"::/0", "::", 0},
      {"fdfe:dcba:9876::1/64", "fdfe:dcba:9876::", 64},
      {"172.31.5.9/24", "172.31.5.0", 24},
      {"172.31.5.9/32", "172.31.5.9", 32},
      {"10.255.255.255/1", "0.0.0.0", 1},
      {"::ffff:10.1.2.3/120", "::ffff:10.1.2.0", 120},  // a mapped prefix stays IPv6
      {"::/128", "::", 128},
  };
  for (const auto& c : cases) {
    auto p = ParseCidr(c.in);
    ASSERT_TRUE(p) << c.in;
    EXPECT_EQ(p->address.ToString(), c.network) << c.in;
    EXPECT_EQ(p->length, c.length) << c.in;
  }
  // These are refused: a length over the family's bound, a negative or non-numeric length, a
  // missing or empty length, and an address that does not parse.
  for (const char* bad : {"::/129", "10.0.0.0/33", "::", "::/x", "::/", "::/1000", "1.2.3/8", "::/-1"})
    EXPECT_FALSE(ParseCidr(bad)) << bad;
}

}  // namespace
}  // namespace vexa::engine
