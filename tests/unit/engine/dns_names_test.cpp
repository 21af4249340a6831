/*
 * Checks where RouteQuestion sends each question. The local network's names and private reverse
 * zones go to the local resolver. A and AAAA questions for host names go to the mapping, and so do
 * PTR names of addresses the given predicate accepts. Everything else goes upstream. It also
 * checks that ReverseName and ParseReverseName invert each other.
 */
#include "engine/dns/names.h"

#include <gtest/gtest.h>

#include "engine/dns/mapping.h"
#include "engine/dns/message.h"

namespace vexa::engine::dns {
namespace {

// Builds the reverse lookup name of an address literal.
std::string Rev(const char* address) { return ReverseName(*IpAddress::Parse(address)); }

TEST(DnsNames, WhereEachQuestionIsAnswered) {
  constexpr uint16_t kSoa = kTypeSoa, kSrv = 33, kHttps = 65, kClassChaos = 3;
  struct Case {
    std::string name;
    uint16_t type;
    Route route;
    // Class IN unless a case names another.
    uint16_t klass = kClassIn;
  } cases[] = {
      // The local network's own names, whatever the type.
      {"printer", kTypeA, Route::kLocal},
      {"wpad", kTypeAaaa, Route::kLocal},
      {"nas.local", kTypeA, Route::kLocal},
      {"NAS.Local.", kTypeA, Route::kLocal},
      {"router.lan", kTypeMx, Route::kLocal},
      {"tv.home.arpa", kTypeA, Route::kLocal},
      {"app.localhost", kTypeA, Route::kLocal},
      {"1.0.168.192.in-addr.arpa", kTypePtr, Route::kLocal},
      {"168.192.in-addr.arpa", kSoa, Route::kLocal},
      {"9.8.7.10.in-addr.arpa", kTypePtr, Route::kLocal},
      {"1.0.16.172.in-addr.arpa", kTypePtr, Route::kLocal},
      {"1.0.31.172.in-addr.arpa", kTypePtr, Route::kLocal},
      {"1.0.254.169.in-addr.arpa", kTypePtr, Route::kLocal},
      {"1.0.0.127.in-addr.arpa", kTypePtr, Route::kLocal},
      {Rev("fd00::1"), kTypePtr, Route::kLocal},
      {Rev("fe80::1"), kTypePtr, Route::kLocal},
      {Rev("::1"), kTypePtr, Route::kLocal},
      {"d.f.ip6.arpa", kSoa, Route::kLocal},
      // Host names: from the mapping.
      {"example.com", kTypeA, Route::kMapped},
      {"WWW.Example.COM.", kTypeAaaa, Route::kMapped},
      {"_sip._tcp.example.com", kTypeA, Route::kMapped},
      // Reverse lookups of the mapping's own addresses.
      {"5.0.18.198.in-addr.arpa", kTypePtr, Route::kMappedPtr},
      {"255.255.19.198.in-addr.arpa", kTypePtr, Route::kMappedPtr},
      {Rev("fdfe:dcba:fffe::5"), kTypePtr, Route::kMappedPtr},
      // Everything else goes upstream through the proxy.
      {"example.com", kTypeMx, Route::kUpstream},
      {"example.com", kTypeTxt, Route::kUpstream},
      {"_xmpp._tcp.example.com", kSrv, Route::kUpstream},
      {"example.com", kHttps, Route::kUpstream},
      {"version.bind", kTypeTxt, Route::kUpstream, kClassChaos},
      {"", kTypeNs, Route::kUpstream},
      {"bad name.example.com", kTypeA, Route::kUpstream},
      {"8.8.8.8.in-addr.arpa", kTypePtr, Route::kUpstream},
      {"1.0.32.172.in-addr.arpa", kTypePtr, Route::kUpstream},
      {"192.in-addr.arpa", kSoa, Route::kUpstream},
      {Rev("2001:db8::1"), kTypePtr, Route::kUpstream},
      {"f.ip6.arpa", kSoa, Route::kUpstream},
      {"5.0.18.198.in-addr.arpa", kTypeA, Route::kUpstream},
  };
  // DnsMapping::InRange is the predicate, so a PTR for any in-range address routes to the mapping,
  // assigned or not, while the same name with type A goes upstream. The cases also mark the edges:
  // 172.16 to 172.31 are local and 172.32 is not, the zone 168.192 is local but 192 alone is not,
  // and d.f.ip6.arpa is local while f.ip6.arpa is not.
  for (const auto& c : cases)
    EXPECT_EQ(RouteQuestion(c.name, c.type, c.klass, &DnsMapping::InRange), c.route) << c.name << " type " << c.type;
}

TEST(DnsNames, ReverseNamesRoundTrip) {
  for (const char* text : {"1.2.3.4", "198.18.0.5", "fdfe:dcba:fffe::5", "2001:db8::1"}) {
    auto a = *IpAddress::Parse(text);
    auto p = ParseReverseName(ReverseName(a));
    ASSERT_TRUE(p) << text;
    EXPECT_EQ(p->address, a) << text;
    // bits is the full width: 32 for IPv4, 128 for IPv6.
    EXPECT_EQ(p->bits, int(a.size()) * 8) << text;
  }
  EXPECT_EQ(ReverseName(*IpAddress::Parse("1.2.3.4")), "4.3.2.1.in-addr.arpa");
  // Rejected in order: five octets, an octet over 255, a leading zero, a non-digit, a non-hex
  // nibble, a nibble label of two characters, and a name outside both reverse trees.
  for (const char* bad : {"1.2.3.4.5.in-addr.arpa", "256.1.in-addr.arpa", "01.1.in-addr.arpa", "x.in-addr.arpa",
                          "g.ip6.arpa", "12.ip6.arpa", "example.com"})
    EXPECT_FALSE(ParseReverseName(bad)) << bad;
}

}  // namespace
}  // namespace vexa::engine::dns
