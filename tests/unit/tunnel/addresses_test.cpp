// The tunnel's host comparison, the Linux interface-name rule and the tunnel address pick.
#include <gtest/gtest.h>

#include "fake_net.h"
#include "helper/tunnel/decisions/host_address.h"
#include "helper/tunnel/decisions/linux_ifname.h"
#include "helper/tunnel/decisions/tun_addresses.h"
#include "helper/tunnel/decisions/tunnel_context.h"

namespace vexa::helper::tunnel::testing {
namespace {

TEST(HostAddress, V4IsTheSameHostAsItsMappedForm) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"172.31.0.1", "::ffff:172.31.0.1", true},    {"::ffff:172.31.0.1", "172.31.0.1", true},
      {"::ffff:172.31.0.1", "::ffff:ac1f:1", true}, {"fdfe:dcba:9876::1", "FDFE:dcba:9876:0::1", true},
      {"172.31.0.1", "::172.31.0.1", false},  // compatible, not mapped
      {"172.31.0.1", "::ffff:172.31.0.2", false},   {"0.0.0.0", "::", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameHost(*IpAddress::Parse(c.a), *IpAddress::Parse(c.b)), c.same) << c.a << " " << c.b;
  }
}

// Any byte outside letters, digits, '.', '_' and '-' becomes '-', one per byte, so the two
// trailing escaped bytes give two dashes. Results are cut to 15 characters: "Sixteen chars ok"
// (16) becomes "Sixteen-chars-o". Empty stays empty.
TEST(LinuxIfName, MapsAdapterNamesByOneRule) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Vexa", "Vexa"}, {"Vexa 2", "Vexa-2"},   {"Vexa 8", "Vexa-8"},         {"My Tunnel", "My-Tunnel"},
      {"wg0", "wg0"},   {"a.b_c-d", "a.b_c-d"}, {"x/y:z\xc3\xa9", "x-y-z--"}, {"Sixteen chars ok", "Sixteen-chars-o"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LinuxIfName(c.in), c.out) << c.in;
}

// There are 64 candidates of the form 172.31.i.1 for i from 0 to 63. The partner's third group is
// 0x9876 + i in hex: i = 10 gives 9880, and i = 63 gives 98b5.
TEST(TunAddresses, CandidatesAndPartners) {
  auto v4 = tunIPv4Candidates("172.31");
  ASSERT_EQ(v4.size(), 64u);
  struct Case {
    int i;
    const char* v4;
    const char* v6;
  } cases[] = {{0, "172.31.0.1", "fdfe:dcba:9876::1"},
               {1, "172.31.1.1", "fdfe:dcba:9877::1"},
               {10, "172.31.10.1", "fdfe:dcba:9880::1"},
               {63, "172.31.63.1", "fdfe:dcba:98b5::1"}};
  for (const auto& c : cases) {
    EXPECT_EQ(v4[c.i], c.v4);
    EXPECT_EQ(TunIPv6Partner(c.i), c.v6);
  }
}

struct PickFixture : ::testing::Test {
  FakeInterfaces ifaces;
  FakeRoutes routes;
  vexa::helper::SteadyClock clock;
  TunnelContext ctx{ifaces, routes, TunnelSettings{}, nullptr, clock};
  LogCapture log;
};

TEST_F(PickFixture, FreeMachinePicksFirstPairSilently) {
  ifaces.Add(1, "Ethernet", "", true, {{"192.168.1.10", 24}, {"172.31.0.2", 24}});  // same /24, other host
  pickTUNAddresses(ctx);
  EXPECT_EQ(ctx.tunIPv4, "172.31.0.1");
  EXPECT_EQ(ctx.tunIPv6, "fdfe:dcba:9876::1");
  EXPECT_TRUE(log.lines.empty());
}

// A pair is skipped when its IPv4 or its IPv6 half is assigned anywhere, in mapped form or on a
// down interface too. The log counts the skipped pairs: with v4 0 and 1 and v6 2 taken, three are
// skipped and index 3 is used.
TEST_F(PickFixture, SkipsTakenCandidatesAndLogs) {
  struct Case {
    std::vector<IfAddress> taken;
    bool up;
    const char* v4;
    const char* v6;
    const char* line;
  } cases[] = {
      {{{"172.31.0.1", 24}},
       true,
       "172.31.1.1",
       "fdfe:dcba:9877::1",
       "[vexatun] first 1 TUN address candidate(s) in use, using 172.31.1.1 (v6 fdfe:dcba:9877::1)"},
      {{{"fdfe:dcba:9876::1", 126}}, true, "172.31.1.1", "fdfe:dcba:9877::1", "first 1 TUN"},
      {{{"::ffff:172.31.0.1", 120}}, true, "172.31.1.1", "fdfe:dcba:9877::1", "first 1 TUN"},
      {{{"172.31.0.1", 24}}, false, "172.31.1.1", "fdfe:dcba:9877::1", "first 1 TUN"},  // down still blocks
      {{{"172.31.0.1", 24}, {"172.31.1.1", 24}, {"fdfe:dcba:9878::1", 126}},
       true,
       "172.31.3.1",
       "fdfe:dcba:9879::1",
       "first 3 TUN address candidate(s) in use, using 172.31.3.1 (v6 fdfe:dcba:9879::1)"},
  };
  for (const auto& c : cases) {
    // The interfaces and log are cleared so that each case starts from a machine holding only its
    // taken addresses.
    ifaces.interfaces.clear();
    log.lines.clear();
    ifaces.Add(7, "Other", "", c.up, c.taken);
    pickTUNAddresses(ctx);
    EXPECT_EQ(ctx.tunIPv4, c.v4);
    EXPECT_EQ(ctx.tunIPv6, c.v6);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find(c.line), std::string::npos) << log.lines[0];
  }
}

TEST_F(PickFixture, AllTakenFallsBack) {
  std::vector<IfAddress> all;
  // All 64 IPv4 candidates are assigned, so the pick falls back to the first pair and logs that
  // once.
  for (auto& a : tunIPv4Candidates("172.31")) all.push_back({a, 24});
  ifaces.Add(3, "Busy", "", true, all);
  pickTUNAddresses(ctx);
  EXPECT_EQ(ctx.tunIPv4, "172.31.0.1");
  EXPECT_EQ(ctx.tunIPv6, "fdfe:dcba:9876::1");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "[vexatun] all TUN IPv4 candidates in use, falling back to 172.31.0.1");
}

TEST_F(PickFixture, AssignedCheckEdges) {
  // The interface is down, yet its addresses still count as assigned.
  ifaces.Add(1, "Ethernet", "", false, {{"10.1.2.3", 8}, {"fe80::1", 64}});
  EXPECT_TRUE(isIPAssignedOnSystem(ifaces, "10.1.2.3"));
  EXPECT_TRUE(isIPAssignedOnSystem(ifaces, "::ffff:10.1.2.3"));
  EXPECT_TRUE(isIPAssignedOnSystem(ifaces, "FE80::1"));
  EXPECT_FALSE(isIPAssignedOnSystem(ifaces, "10.1.2.4"));
  EXPECT_FALSE(isIPAssignedOnSystem(ifaces, "not an address"));
  // An unreadable interface list counts as nothing assigned, so the pick below takes the first
  // pair.
  ifaces.fail_list = true;
  EXPECT_FALSE(isIPAssignedOnSystem(ifaces, "10.1.2.3"));
  pickTUNAddresses(ctx);  // nothing readable: the first pair
  EXPECT_EQ(ctx.tunIPv4, "172.31.0.1");
}

}  // namespace
}  // namespace vexa::helper::tunnel::testing
