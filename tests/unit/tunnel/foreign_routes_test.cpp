// Physical-network test and foreign default-route clean-up.
#include <gtest/gtest.h>

#include "fake_net.h"
#include "helper/tunnel/decisions/foreign_routes.h"

namespace vexa::helper::tunnel::testing {
namespace {

// Arguments come in a different order from the fields (gateway, dev, metric, bind address, index),
// so the metric moves to the middle.
defaultRoute Route(std::string gw, std::string dev, uint32_t ifIndex, std::string bindIP = "", uint32_t metric = 0) {
  return defaultRoute{std::move(gw), std::move(dev), metric, std::move(bindIP), ifIndex};
}

// Cached names are lowercase while the aliases are capitalised. The cases below expect matching to
// ignore case and surrounding spaces, as with "VEXA" and " CORP VPN ".
WindowsTunnelCache SampleCache() {
  WindowsTunnelCache c;
  c.indexes = {12, 20};
  c.names = {"vexa", "corp vpn"};
  c.indexAlias = {{12, "Vexa"}, {20, "Corp VPN"}};
  c.ipAlias = {{"172.31.0.1", "Vexa"}, {"10.20.0.2", "Corp VPN"}};
  return c;
}

TEST(ForeignRules, WhichRoutesAreForeign) {
  const auto cache = SampleCache();
  struct Case {
    defaultRoute route;
    bool with_cache;
    bool del;
    const char* why;
  } cases[] = {
      {Route("", "wg0", 30), true, false, "no gateway"},
      {Route("172.31.0.1", "Other", 31), true, false, "gateway is tunIPv4"},
      {Route("10.0.0.1", "VEXA", 31), true, false, "dev is the device name"},
      {Route("10.20.0.1", "Corp VPN", 20), false, false, "no cache: keep"},
      {Route("10.20.0.1", "", 12), true, false, "own adapter by index"},
      {Route("10.20.0.1", "", 20), true, true, "tunnel adapter by index"},
      {Route("10.20.0.1", "Corp VPN", 0), true, true, "tunnel adapter by cached name"},
      {Route("10.9.0.1", " wg0 ", 0), true, true, "tunnel by interface name"},
      {Route("10.9.0.1", "ZeroTier One", 44), true, true, "zerotier by name"},
      {Route("192.168.1.1", "Ethernet", 2, "10.20.0.2"), true, true, "bind address of a tunnel"},
      {Route("192.168.1.1", "Ethernet", 2, "172.31.0.1"), true, false, "bind address of own adapter"},
      {Route("192.168.1.1", "Ethernet", 2, "192.168.1.5"), true, false, "physical"},
  };
  // `why` is streamed into the failure message, so a failing row names itself.
  for (const auto& c : cases)
    EXPECT_EQ(shouldDeleteForeignDefault(c.with_cache ? &cache : nullptr, c.route, "172.31.0.1", "Vexa"), c.del)
        << c.why;
}

TEST(ForeignRules, PhysicalCandidates) {
  const auto cache = SampleCache();
  EXPECT_TRUE(isPhysicalDefaultRouteCandidate(&cache, Route("192.168.1.1", "Ethernet", 2, "192.168.1.5")));
  EXPECT_FALSE(isPhysicalDefaultRouteCandidate(&cache, Route("10.20.0.1", "x", 20)));
  EXPECT_FALSE(isPhysicalDefaultRouteCandidate(&cache, Route("10.9.0.1", "wg0", 44)));
  EXPECT_FALSE(isPhysicalDefaultRouteCandidate(&cache, Route("10.9.0.1", "x", 44, "10.20.0.2")));
  // Without a cache only the name test applies.
  EXPECT_TRUE(isPhysicalDefaultRouteCandidate(nullptr, Route("10.20.0.1", "x", 20, "10.20.0.2")));
  EXPECT_FALSE(isPhysicalDefaultRouteCandidate(nullptr, Route("10.9.0.1", "My Tunnel", 44)));
  // A dev of only spaces is not a foreign tunnel, even with a cache.
  EXPECT_FALSE(isForeignTunnelDefaultDev(&cache, "  "));
  EXPECT_TRUE(isForeignTunnelDefaultDev(&cache, " CORP VPN "));
}

TEST(ForeignRules, EveryDeleteStrategyStaysOnTheRoutesOwnInterface) {
  using A = ForeignDeleteAttempt;
  struct Case {
    defaultRoute route;
    uint32_t own_index;
    std::vector<A> attempts;
  } cases[] = {
      {Route("10.6.0.1", "wg0", 9), 9, {{9, "10.6.0.1"}, {9, ""}}},
      {Route("0.0.0.0", "wg0", 9), 9, {{9, "0.0.0.0"}}},
      {Route("", "wg0", 9), 9, {{9, ""}}},
      // An index known only by the interface's name.
      {Route("10.6.0.1", "wg0", 0), 4, {{4, "10.6.0.1"}, {4, ""}}},
      // No interface at all: nothing is tried, least of all the gateway anywhere.
      {Route("10.6.0.1", "wg0", 0), 0, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ForeignDeleteAttempts(c.route, c.own_index), c.attempts) << c.route.gateway << " if " << c.own_index;
  // Each route prints as gateway@dev(ifN), joined by ", ", and an empty dev stays empty.
  EXPECT_EQ(FormatDefaultRoutes({Route("10.6.0.1", "wg0", 9), Route("0.0.0.0", "", 3)}),
            "10.6.0.1@wg0(if9), 0.0.0.0@(if3)");
}

// The physical interface is 2, the foreign tunnel wg0 is 9 and the own adapter is 12. Each carries
// a default route, with metrics 25, 0 and 1.
struct CleanupFixture : ::testing::Test {
  FakeInterfaces ifaces;
  FakeRoutes routes;
  ManualClock clock;
  // ctx is built from ifaces, routes and clock, so those members must stay declared above it to be
  // initialised first. The ManualClock lets tests step the log throttling.
  TunnelContext ctx{ifaces, routes, TunnelSettings{}, [] { return std::string("Vexa"); }, clock};
  LogCapture log;
  void SetUp() override {
    ifaces.Add(2, "Ethernet", "Intel(R) Ethernet", true, {{"192.168.1.5", 24}});
    ifaces.Add(9, "wg0", "Another product's adapter", true, {{"10.6.0.2", 24}});
    ifaces.Add(12, "Vexa", "Vexa Tunnel", true, {{"172.31.0.1", 24}});
    ctx.tunIPv4 = "172.31.0.1";
    ctx.tunIPv6 = "fdfe:dcba:9876::1";
    routes.rows = {FakeRoutes::Default(2, "192.168.1.1", 25), FakeRoutes::Default(9, "10.6.0.1", 0),
                   FakeRoutes::Default(12, "172.31.0.1", 1)};
  }
};

// Only the if9 row goes. The first log line lists the table as it was, in row order.
TEST_F(CleanupFixture, RemovesOnlyForeignRoutes) {
  EXPECT_TRUE(physicalNetworkAvailable(ctx));
  cleanForeignDefaultRoutes(ctx);
  ASSERT_EQ(routes.rows.size(), 2u);
  EXPECT_EQ(routes.rows[0].ifIndex, 2u);
  EXPECT_EQ(routes.rows[1].ifIndex, 12u);
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "[vexatun] windows default routes before cleanup: 192.168.1.1@Ethernet(if2), "
                           "10.6.0.1@wg0(if9), 172.31.0.1@Vexa(if12)",
                           "[vexatun] removed foreign default route 0.0.0.0/0 via 10.6.0.1 (dev wg0 if 9)"}));
}

// With wg0 undeletable, all three rows stay and the failure line includes the metric.
TEST_F(CleanupFixture, UndeletableRouteIsLoggedAndLeft) {
  routes.undeletable_indexes = {9};
  cleanForeignDefaultRoutes(ctx);
  EXPECT_EQ(routes.rows.size(), 3u);
  EXPECT_TRUE(log.Has("[vexatun] failed to delete foreign default route via 10.6.0.1 (dev wg0 if 9 metric 0)"));
  EXPECT_FALSE(log.Has("removed foreign"));
}

TEST_F(CleanupFixture, ForeignRouteOnTheLanGatewayNeverCostsThePhysicalRoute) {
  // wg0's route uses the physical next hop. Whether or not its own interface lets it
  // go, the physical route with that gateway stays.
  for (bool wg0_refuses : {true, false}) {
    SCOPED_TRACE(wg0_refuses ? "wg0 refuses deletion" : "wg0 allows deletion");
    // The fixture is not rebuilt between iterations, so each pass resets the log, the rows and the
    // undeletable set.
    log.lines.clear();
    routes.rows = {FakeRoutes::Default(2, "192.168.1.1", 25), FakeRoutes::Default(9, "192.168.1.1", 0)};
    routes.undeletable_indexes.clear();
    if (wg0_refuses) routes.undeletable_indexes = {9};
    cleanForeignDefaultRoutes(ctx);
    ASSERT_FALSE(routes.rows.empty());
    EXPECT_EQ(routes.rows[0].ifIndex, 2u) << "the physical route is still there";
    EXPECT_EQ(routes.rows.size(), wg0_refuses ? 2u : 1u);
    EXPECT_EQ(log.Has("[vexatun] removed foreign default route 0.0.0.0/0 via 192.168.1.1 (dev wg0 if 9)"),
              !wg0_refuses);
    EXPECT_EQ(log.Has("[vexatun] failed to delete foreign default route via 192.168.1.1 (dev wg0 if 9 metric 0)"),
              wg0_refuses);
    EXPECT_FALSE(log.Has("warning"));
  }
}

// Deleting wg0's route also erases every if2 row through the hook. The physical route is therefore
// gone by the final check, and the warning must be the last line.
TEST_F(CleanupFixture, WarnsWhenThePhysicalRouteIsGoneAfterTheCleanUp) {
  // The physical route disappears while the clean-up runs (its lease ran out): the
  // clean-up says so and restores nothing.
  routes.after_delete = [](FakeRoutes& table) {
    std::erase_if(table.rows, [](const RouteRow& r) { return r.ifIndex == 2; });
  };
  cleanForeignDefaultRoutes(ctx);
  EXPECT_TRUE(log.Has("[vexatun] removed foreign default route 0.0.0.0/0 via 10.6.0.1 (dev wg0 if 9)"));
  EXPECT_EQ(log.lines.back(), "[vexatun] warning: physical default route missing after foreign default cleanup");
}

// The first link-down call logs. At 29 s there is no repeat, and at exactly 30 s the line appears
// a second time.
TEST_F(CleanupFixture, StaleRouteLineAtMostEvery30s) {
  routes.rows = {FakeRoutes::Default(2, "192.168.1.1", 25)};
  // The interface stays operationally up, but its media state reads disconnected.
  ifaces.media_state[2] = kMediaConnectStateDisconnected;
  const std::string line =
      "[vexatun] default route present but egress interface link down (Wi-Fi signal lost?), deferring TUN";
  EXPECT_FALSE(physicalNetworkAvailable(ctx));
  EXPECT_EQ(log.Count(line), 1u);
  clock.Advance(std::chrono::seconds(29));
  EXPECT_FALSE(physicalNetworkAvailable(ctx));
  EXPECT_EQ(log.Count(line), 1u);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(physicalNetworkAvailable(ctx));
  EXPECT_EQ(log.Count(line), 2u);

  // Operationally down counts as not ready too; no route at all logs nothing.
  ifaces.media_state.clear();
  // The pointer from Find is used right away, before any Add could invalidate it.
  ifaces.Find(2)->up = false;
  EXPECT_FALSE(physicalNetworkAvailable(ctx));
  // With no default route at all, even five minutes later, the stale-route line is not logged
  // again.
  routes.rows.clear();
  clock.Advance(std::chrono::minutes(5));
  EXPECT_FALSE(physicalNetworkAvailable(ctx));
  EXPECT_EQ(log.Count(line), 2u);
}

TEST_F(CleanupFixture, OnlyTunnelDefaultRoutesMeanNoPhysicalNetwork) {
  // Only wg0 and the own adapter carry default routes, so no physical candidate remains, and
  // nothing is logged, unlike the link-down case.
  routes.rows = {FakeRoutes::Default(9, "10.6.0.1", 0), FakeRoutes::Default(12, "172.31.0.1", 1)};
  EXPECT_FALSE(physicalNetworkAvailable(ctx));
  EXPECT_TRUE(log.lines.empty());
  // Egress by name when the route has no index.
  EXPECT_EQ(defaultRouteEgressInterfaceIndex(ctx, Route("1.1.1.1", "Ethernet", 0)), 2u);
  EXPECT_EQ(defaultRouteEgressInterfaceIndex(ctx, Route("1.1.1.1", "", 0)), 0u);
  EXPECT_FALSE(defaultRouteInterfaceLinkReady(ctx, Route("1.1.1.1", "", 0)));
}

}  // namespace
}  // namespace vexa::helper::tunnel::testing
