/*
 * Checks three small policies of the UDP engine against tables of cases: when a flow's UdpActivity
 * lets it expire given what it sent and received and on which ports, how long UdpRefusals keeps
 * reporting a refusal, and which DropReason ClassifyDestination gives a destination given the
 * source address and its prefix length. Each table runs in a loop that attaches the case's text to
 * a failure, so a new case needs only a new row.
 */
#include "engine/udp/flow_policy.h"

#include <gtest/gtest.h>

#include "engine/network/destination_filter.h"

namespace vexa::engine {
namespace {

using namespace std::chrono_literals;

// The expected expiries follow one pattern: with nothing sent the flow gets the full idle time
// from t0; once every port-53 query has a port-53 answer it ends 1 s after the last answer (sent
// at 0, answered at 20 ms: 1020 ms); while one is unanswered, 10 s after the latest packet (30 ms:
// 10030 ms); any other port puts it back on the idle time from its latest packet (60020 ms).
TEST(UdpActivity, WhenAFlowHasServedItsPurpose) {
  const TimePoint t0 = TimePoint{} + 1h;
  const auto idle = 60s;
  struct Step {
    char what;  // 's': sent, 'r': received
    uint16_t port;
    std::chrono::milliseconds at;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::chrono::milliseconds expires;  // after t0
  };
  for (const Case& c : std::vector<Case>{
           {"nothing sent yet", {}, 60s},
           {"a lookup answered", {{'s', 53, 0ms}, {'r', 53, 20ms}}, 1020ms},
           {"a lookup unanswered", {{'s', 53, 0ms}}, 10s},
           {"two queries in parallel, one answer so far", {{'s', 53, 0ms}, {'s', 53, 1ms}, {'r', 53, 30ms}}, 10030ms},
           {"two queries, both answered", {{'s', 53, 0ms}, {'s', 53, 1ms}, {'r', 53, 30ms}, {'r', 53, 40ms}}, 1040ms},
           {"a new query after the answer", {{'s', 53, 0ms}, {'r', 53, 10ms}, {'s', 53, 500ms}}, 10500ms},
           {"QUIC", {{'s', 443, 0ms}, {'r', 443, 20ms}}, 60020ms},
           {"a flow that speaks to port 53 and elsewhere", {{'s', 53, 0ms}, {'s', 443, 5ms}, {'r', 53, 20ms}}, 60020ms},
           {"an answer from elsewhere is not a lookup's", {{'s', 53, 0ms}, {'r', 5353, 20ms}}, 10020ms},
       }) {
    // A fresh record per case, created at t0, so the steps of one case cannot carry into the next.
    UdpActivity a(t0);
    for (const Step& s : c.steps) {
      if (s.what == 's')
        a.Sent(s.port, t0 + s.at);
      else
        a.Received(s.port, t0 + s.at);
    }
    // Expiry is compared as an offset from t0, the form the table's expires column uses.
    EXPECT_EQ(a.Expiry(idle) - t0, c.expires) << c.what;
  }
  // A short idle time-out still wins.
  UdpActivity a(t0);
  // An unanswered query alone would keep the flow for 10 s; the 2 s idle time is expected to come
  // first.
  a.Sent(53, t0);
  EXPECT_EQ(a.Expiry(2s) - t0, 2s);
}

// The edge is exact: 4999 ms after a refusal it still holds, at 5 s it is gone, and Clear drops a
// fresh one at once.
TEST(UdpRefusals, RememberedForFiveSecondsOrUntilAnAssociationWorks) {
  const TimePoint t0 = TimePoint{} + 1h;
  UdpRefusals r;
  EXPECT_FALSE(r.Refusing(t0));
  r.Refused(t0);
  EXPECT_TRUE(r.Refusing(t0 + 4999ms));
  EXPECT_FALSE(r.Refusing(t0 + 5s));
  r.Refused(t0 + 10s);
  r.Clear();
  EXPECT_FALSE(r.Refusing(t0 + 10s));
}

TEST(DestinationFilter, LocalNetworkDestinations) {
  struct Case {
    const char* src;
    const char* dst;
    uint8_t prefix;
    DropReason want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"172.31.0.1", "10.77.0.1", 24, DropReason::kNone},
           {"172.31.0.1", "8.8.8.8", 24, DropReason::kNone},
           {"172.31.0.1", "224.0.0.1", 24, DropReason::kMulticast},
           {"172.31.0.1", "239.255.255.250", 24, DropReason::kMulticast},
           {"172.31.0.1", "240.0.0.1", 24, DropReason::kNone},  // reserved, not multicast
           {"172.31.0.1", "255.255.255.255", 24, DropReason::kBroadcast},
           {"172.31.0.1", "172.31.0.255", 24, DropReason::kBroadcast},
           {"172.31.0.1", "172.31.1.255", 24, DropReason::kNone},  // another network's
           {"172.31.0.1", "172.31.255.255", 16, DropReason::kBroadcast},
           {"172.31.0.1", "172.31.0.255", 16, DropReason::kNone},
           {"10.0.0.0", "10.0.0.1", 31, DropReason::kNone},  // a /31 has no broadcast
           {"172.31.0.1", "169.254.169.254", 24, DropReason::kLinkLocal},
           {"172.31.0.1", "169.255.0.1", 24, DropReason::kNone},
           {"172.31.0.1", "0.0.0.0", 24, DropReason::kUnspecified},
           {"172.31.0.1", "0.1.2.3", 24, DropReason::kUnspecified},
           {"fd00::1", "ff02::fb", 24, DropReason::kMulticast},
           {"fd00::1", "ff0e::1", 24, DropReason::kMulticast},
           {"fd00::1", "fe80::1", 24, DropReason::kLinkLocal},
           {"fd00::1", "febf::1", 24, DropReason::kLinkLocal},
           {"fd00::1", "fec0::1", 24, DropReason::kNone},
           {"fd00::1", "::", 24, DropReason::kUnspecified},
           {"fd00::1", "::1:0", 24, DropReason::kNone},
           {"fd00::1", "2001:db8::ffff", 24, DropReason::kNone},
       }) {
    // The parse results are dereferenced unchecked, so every address in the table must parse.
    EXPECT_EQ(ClassifyDestination(*IpAddress::Parse(c.src), *IpAddress::Parse(c.dst), c.prefix), c.want)
        << c.src << " -> " << c.dst << "/" << int(c.prefix);
  }
}

}  // namespace
}  // namespace vexa::engine
