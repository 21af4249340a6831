/*
 * Exercises DnsMapping, which gives each name an address from a fixed IPv4 block and an IPv6
 * prefix and answers which name an address belongs to. It reuses an address only when a table is
 * full, choosing the one answered longest ago, and never while a hold keeps it or its grace period
 * runs. The Table fixture builds a mapping whose clock reads the fixture's own `now`, so each test
 * moves time by adding to it and checks grace periods to the second. Acquire returns the name
 * together with a Hold that keeps the address until every hold on it has ended.
 */
#include "engine/dns/mapping.h"

#include <gtest/gtest.h>

namespace vexa::engine {
namespace {

using namespace std::chrono_literals;

// The result is dereferenced without a check, so only literals that parse belong here.
IpAddress A(const char* text) { return *IpAddress::Parse(text); }

// A table on a simulated clock.
struct Table {
  // Starts an hour past the clock's zero; the mapping sees time move only when a test adds to this
  // field.
  TimePoint now = TimePoint{} + 1h;
  DnsMapping mapping;
  // The clock lambda captures `this` and reads `now` at each call, so a Table must stay where it
  // was built: a copy or move would leave the mapping reading the old object's field.
  Table(size_t v4, size_t v6, std::chrono::seconds grace) : mapping({v4, v6, grace}, [this] { return now; }) {}
  // Both wrappers return nullopt when that family's table has no address it may give.
  std::optional<IpAddress> V4(const std::string& name) { return mapping.Assign(name, false); }
  std::optional<IpAddress> V6(const std::string& name) { return mapping.Assign(name, true); }
};

TEST(DnsMapping, NamesGetStableAddressesInBothRanges) {
  Table t(16, 16, 600s);
  // Slots start at 1 in each family and go up in the order names first ask; the .0 address is
  // never handed out.
  EXPECT_EQ(t.V4("example.com"), A("198.18.0.1"));
  EXPECT_EQ(t.V6("example.com"), A("fdfe:dcba:fffe::1"));
  EXPECT_EQ(t.V4("example.org"), A("198.18.0.2"));
  EXPECT_EQ(t.V4("example.com"), A("198.18.0.1")) << "the same name keeps its address";
  EXPECT_EQ(t.mapping.NameFor(A("198.18.0.1")), "example.com");
  EXPECT_EQ(t.mapping.NameFor(A("fdfe:dcba:fffe::1")), "example.com");
  EXPECT_EQ(t.mapping.NameFor(A("198.18.0.2")), "example.org");
  // NameFor answers only for assigned addresses, and a name has an IPv6 slot only once it was
  // asked for in that family.
  EXPECT_FALSE(t.mapping.NameFor(A("fdfe:dcba:fffe::2"))) << "example.org was never asked for AAAA";
  // size counts names, not addresses: example.com holds two and counts once.
  EXPECT_EQ(t.mapping.size(), 2u);
}

TEST(DnsMapping, AddressesWithoutAName) {
  Table t(16, 16, 600s);
  t.V4("example.com");
  t.V6("example.com");
  struct Case {
    const char* address;
    bool in_range;
  } cases[] = {
      {"198.18.0.2", true},      // in range, slot free
      {"198.18.0.0", true},      // never handed out
      {"198.19.255.255", true},  // never handed out
      {"fdfe:dcba:fffe::2", true},
      {"fdfe:dcba:fffe:0:1::1", true},  // host bits beyond any slot
      {"fdfe:dcba:fffe::1:0:1", true},
      {"198.17.255.255", false},
      {"198.20.0.1", false},
      {"fdfe:dcba:ffff::1", false},
      {"10.0.0.1", false},
  };
  // InRange depends only on the address, so it is true for unassigned in-range addresses too,
  // while NameFor and Acquire fail for every address without a name, in range or not.
  for (const auto& c : cases) {
    EXPECT_EQ(DnsMapping::InRange(A(c.address)), c.in_range) << c.address;
    EXPECT_FALSE(t.mapping.NameFor(A(c.address))) << c.address;
    EXPECT_FALSE(t.mapping.Acquire(A(c.address))) << c.address;
  }
}

// What an application caches must keep leading to its host: a full table gives no
// address away that was handed out within the grace period, whatever the lookups.
TEST(DnsMapping, AFullTableGivesNoAddressAwayWithinTheGracePeriod) {
  Table t(3, 8, 300s);
  auto a = t.V4("a.test"), b = t.V4("b.test"), c = t.V4("c.test");
  // At 299 s all three are one second short of their grace period.
  t.now += 299s;
  EXPECT_FALSE(t.V4("d.test")) << "every address was handed out within 300 s";
  EXPECT_FALSE(t.V4("e.test"));
  EXPECT_EQ(t.V6("d.test"), A("fdfe:dcba:fffe::1")) << "the IPv6 table still has room";
  EXPECT_EQ(t.mapping.NameFor(*a), "a.test");
  t.V4("a.test");  // answered again: its grace starts over
  // Now at 300 s: b and c were last answered 300 s ago, which is enough, so the grace period ends
  // as soon as the elapsed time reaches it.
  t.now += 1s;
  auto d = t.V4("d.test");
  // b and c were both last answered at time zero; b was assigned first and goes first.
  EXPECT_EQ(d, b) << "b was used longest ago and is out of its grace period";
  EXPECT_EQ(t.mapping.NameFor(*b), "d.test");
  EXPECT_EQ(t.V4("e.test"), c);
  EXPECT_FALSE(t.V4("f.test")) << "a was answered 1 s ago";
  EXPECT_EQ(t.mapping.NameFor(*a), "a.test");
  EXPECT_EQ(t.mapping.NameFor(A("fdfe:dcba:fffe::1")), "d.test") << "d kept its IPv6 address";
  // Now 599 s: a was last answered at 299 s, so its 300 s have passed.
  t.now += 299s;
  EXPECT_EQ(t.V4("f.test"), a);
  // d took b at 300 s, only 299 s ago, so b stays with d.
  EXPECT_EQ(t.mapping.NameFor(*b), "d.test");
  // A name that lost its only address is gone.
  EXPECT_EQ(t.mapping.size(), 3u) << "a, b and c hold no address; d, e and f do";
}

TEST(DnsMapping, AHeldAddressNeverPassesOnAndItsGraceStartsWhenTheFlowEnds) {
  Table t(1, 1, 60s);
  auto a = t.V4("a.test");
  auto held = t.mapping.Acquire(*a);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->name, "a.test");
  // held counts addresses with at least one live hold.
  EXPECT_EQ(t.mapping.held(), 1u);
  t.now += 1h;  // a connection that lasts an hour
  EXPECT_FALSE(t.V4("b.test")) << "a is held";
  // Ending the hold starts the grace period; the time since a was assigned does not count.
  held->hold.Release();
  EXPECT_EQ(t.mapping.held(), 0u);
  t.now += 59s;
  EXPECT_FALSE(t.V4("b.test")) << "a's grace runs from the end of its connection";
  t.now += 1s;
  EXPECT_EQ(t.V4("b.test"), a);

  // Several holds on one address: it stays until the last one ends; moving a hold moves
  // the one hold, it does not add one.
  auto first = t.mapping.Acquire(*a);
  // Two holds on one address; held counts the address once, as checked below.
  auto second = t.mapping.Acquire(*a);
  ASSERT_TRUE(first && second);
  // The address now belongs to b.test, and Acquire reports that name.
  EXPECT_EQ(second->name, "b.test");
  DnsMapping::Hold moved = std::move(first->hold);
  EXPECT_FALSE(first->hold);
  EXPECT_EQ(t.mapping.held(), 1u) << "one address";
  // Releasing the moved hold ends only that one; the second still keeps the address.
  moved.Release();
  t.now += 1h;
  EXPECT_FALSE(t.V4("c.test")) << "the second hold still keeps it";
  // Destroying the optional that owns the second hold releases it, as Release would.
  second.reset();
  EXPECT_EQ(t.mapping.held(), 0u);
  // Sixty seconds after the last hold ended, the grace period is over.
  t.now += 60s;
  EXPECT_EQ(t.V4("c.test"), a);
}

TEST(DnsMapping, TheWholeIpv4RangeAndMoreOfTheIpv6Prefix) {
  // The IPv4 request above kIpv4Slots is capped to it, while the IPv6 table keeps its larger
  // limit.
  Table t(DnsMapping::kIpv4Slots + 10, DnsMapping::kIpv4Slots + 2, 0s);
  EXPECT_EQ(t.mapping.limits().ipv4, DnsMapping::kIpv4Slots);
  std::optional<IpAddress> last4, last6;
  for (size_t i = 0; i < DnsMapping::kIpv4Slots; ++i) {
    last4 = t.V4("n" + std::to_string(i));
    last6 = t.V6("n" + std::to_string(i));
  }
  EXPECT_EQ(last4, A("198.19.255.254"));
  EXPECT_EQ(last6, A("fdfe:dcba:fffe::1:fffe"));
  EXPECT_EQ(t.V6("one.more"), A("fdfe:dcba:fffe::1:ffff"));
  // Slot 131072 is 0x20000, which the IPv6 address carries as ::2:0.
  EXPECT_EQ(t.V6("and.another"), A("fdfe:dcba:fffe::2:0")) << "beyond the IPv4 range's count";
  EXPECT_EQ(t.mapping.NameFor(A("fdfe:dcba:fffe::2:0")), "and.another");
  EXPECT_EQ(t.mapping.NameFor(*last4), "n131069");
  t.now += 1s;
  EXPECT_EQ(t.V4("one.more"), A("198.18.0.1")) << "full: the name used longest ago gives way";
  EXPECT_EQ(t.mapping.NameFor(A("198.18.0.1")), "one.more");
  // 131070 n-names plus one.more and and.another make 131072, which is kIpv4Slots + 2.
  EXPECT_EQ(t.mapping.size(), DnsMapping::kIpv4Slots + 2) << "n0 keeps its IPv6 address";
}

}  // namespace
}  // namespace vexa::engine
