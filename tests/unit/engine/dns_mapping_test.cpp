#include "engine/dns/mapping.h"

#include <gtest/gtest.h>

namespace vexatun {
namespace {

IpAddress A(const char* text) { return *IpAddress::Parse(text); }

TEST(DnsMapping, NamesGetStableAddressesInBothRanges) {
  DnsMapping m(16);
  auto first = m.Assign("example.com");
  EXPECT_EQ(first.v4, A("198.18.0.1"));
  EXPECT_EQ(first.v6, A("fdfe:dcba:fffe::1"));
  auto second = m.Assign("example.org");
  EXPECT_EQ(second.v4, A("198.18.0.2"));
  EXPECT_EQ(m.Assign("example.com").v4, first.v4) << "the same name keeps its slot";
  EXPECT_EQ(m.NameFor(first.v4), "example.com");
  EXPECT_EQ(m.NameFor(first.v6), "example.com");
  EXPECT_EQ(m.NameFor(second.v6), "example.org");
  EXPECT_EQ(m.size(), 2u);
}

TEST(DnsMapping, AddressesWithoutAName) {
  DnsMapping m(16);
  m.Assign("example.com");
  struct Case {
    const char* address;
    bool in_range;
  } cases[] = {
      {"198.18.0.2", true},           // in range, slot free
      {"198.18.0.0", true},           // never handed out
      {"198.19.255.255", true},       // never handed out
      {"fdfe:dcba:fffe::2", true},
      {"fdfe:dcba:fffe:0:1::1", true},  // host bits beyond any slot
      {"198.17.255.255", false},
      {"198.20.0.1", false},
      {"fdfe:dcba:ffff::1", false},
      {"10.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DnsMapping::InRange(A(c.address)), c.in_range) << c.address;
    EXPECT_FALSE(m.NameFor(A(c.address))) << c.address;
  }
}

TEST(DnsMapping, FullTableGivesTheLeastRecentlyUsedSlotAway) {
  DnsMapping m(3);
  auto a = m.Assign("a.example");
  auto b = m.Assign("b.example");
  auto c = m.Assign("c.example");
  EXPECT_TRUE(m.NameFor(a.v4));  // a connection to a: now b is the oldest
  auto d = m.Assign("d.example");
  EXPECT_EQ(d.v4, b.v4) << "d takes b's slot";
  EXPECT_EQ(m.NameFor(b.v4), "d.example");
  EXPECT_EQ(m.NameFor(a.v4), "a.example");
  EXPECT_EQ(m.NameFor(c.v4), "c.example");
  EXPECT_EQ(m.size(), 3u);
  // Those reads used d, a and c in that order: d's slot is now the oldest.
  EXPECT_EQ(m.Assign("b.example").v4, b.v4);
  EXPECT_EQ(m.NameFor(b.v4), "b.example") << "d gave its slot up";
}

TEST(DnsMapping, TheWholeRangeIsUsable) {
  DnsMapping m(DnsMapping::kMaxCapacity + 10);
  EXPECT_EQ(m.capacity(), DnsMapping::kMaxCapacity);
  DnsMapping::Addresses last;
  for (size_t i = 0; i < DnsMapping::kMaxCapacity; ++i) last = m.Assign("n" + std::to_string(i));
  EXPECT_EQ(last.v4, A("198.19.255.254"));
  EXPECT_EQ(last.v6, A("fdfe:dcba:fffe::1:fffe"));
  EXPECT_EQ(m.NameFor(last.v4), "n131069");
  EXPECT_EQ(m.Assign("one.more").v4, A("198.18.0.1")) << "the first name was the least recently used";
}

}  // namespace
}  // namespace vexatun
