// Route-row selection and the installation and removal of the tunnel's default routes.
#include <gtest/gtest.h>

#include "fake_net.h"
#include "helper/tunnel/decisions/default_routes.h"

namespace vexa::helper::tunnel::testing {
namespace {

RouteRow Row(uint32_t ifIndex, const char* dest, int len, const char* hop, uint32_t metric) {
  RouteRow r;
  r.ifIndex = ifIndex;
  r.destination = dest;
  r.prefix_length = len;
  r.next_hop = hop;
  r.metric = metric;
  return r;
}

TEST(RouteSelection, DeleteFilterTable) {
  const auto gw = IpAddress::Parse("10.0.0.1");
  struct Case {
    RouteRow row;
    int64_t ifIndex;
    uint32_t metric;
    bool gateway_filter;
    bool match;
  } cases[] = {
      {Row(3, "0.0.0.0", 0, "10.0.0.1", 25), 3, 0, true, true},
      {Row(3, "0.0.0.0", 0, "::ffff:10.0.0.1", 25), 3, 0, true, true},  // mapped next hop equals
      {Row(3, "0.0.0.0", 0, "10.0.0.9", 25), 3, 0, true, false},
      {Row(3, "0.0.0.0", 0, "10.0.0.9", 25), 3, 0, false, true},  // no filter: any next hop
      {Row(4, "0.0.0.0", 0, "10.0.0.1", 25), 3, 0, true, false},
      {Row(4, "0.0.0.0", 0, "10.0.0.1", 25), 0, 0, true, true},  // index 0: any interface
      {Row(4, "0.0.0.0", 0, "10.0.0.1", 25), -1, 0, true, true},
      {Row(3, "0.0.0.0", 0, "10.0.0.1", 25), 3, 1, true, false},  // metric must match when given
      {Row(3, "0.0.0.0", 0, "10.0.0.1", 1), 3, 1, true, true},
      {Row(3, "0.0.0.0", 1, "10.0.0.1", 25), 3, 0, true, false},  // 0.0.0.0/1 is no default route
      {Row(3, "10.0.0.0", 0, "10.0.0.1", 25), 3, 0, true, false},
      {Row(3, "::", 0, "10.0.0.1", 25), 3, 0, true, false},  // other family
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(
        MatchesDefaultRouteDelete(c.row, Family::kIPv4, c.ifIndex, c.metric, c.gateway_filter ? gw : std::nullopt),
        c.match)
        << "case " << i;
  }
}

struct RoutesFixture : ::testing::Test {
  FakeInterfaces ifaces;
  FakeRoutes routes;
  std::string device = "Vexa";
  vexa::helper::SteadyClock clock;
  TunnelContext ctx{ifaces, routes, TunnelSettings{}, [this] { return device; }, clock};
  LogCapture log;
  void SetUp() override {
    routes.ifaces = &ifaces;
    ifaces.Add(2, "Ethernet", "Intel", true, {{"192.168.1.5", 24}});
    ifaces.Add(12, "Vexa", "Vexa Tunnel", true, {{"172.31.0.1", 24}, {"fdfe:dcba:9876::1", 126}});
    ctx.tunIPv4 = "172.31.0.1";
    ctx.tunIPv6 = "fdfe:dcba:9876::1";
  }
};

TEST_F(RoutesFixture, ListingShowsOnLinkAndSkipsOthers) {
  routes.rows = {Row(2, "0.0.0.0", 0, "192.168.1.1", 25), Row(2, "192.168.1.0", 24, "0.0.0.0", 0),
                 Row(12, "0.0.0.0", 0, "0.0.0.0", 5), Row(2, "0.0.0.0", 0, "", 7)};
  auto list = winGetDefaultRoutes(ctx);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].gateway, "192.168.1.1");
  EXPECT_EQ((*list)[0].dev, "Ethernet");
  EXPECT_EQ((*list)[0].bindIP, "192.168.1.5");
  EXPECT_EQ((*list)[0].metric, 25u);
  EXPECT_EQ((*list)[1].gateway, "0.0.0.0");
  EXPECT_EQ((*list)[1].dev, "Vexa");
  EXPECT_EQ((*list)[1].ifIndex, 12u);

  routes.fail_list = true;
  EXPECT_TRUE(listWindowsDefaultRoutes(ctx).empty());
  EXPECT_TRUE(log.Has("list windows default routes failed: GetIpForwardTable2 failed with error 5"));
}

TEST_F(RoutesFixture, InstallTwiceThenRemove) {
  ASSERT_TRUE(applyWindowsSplitRoutes(ctx));
  ASSERT_TRUE(applyWindowsSplitRoutes(ctx));  // second run meets "already exists" on both
  EXPECT_EQ(log.Count("[vexatun] windows default routes: 0.0.0.0/0 + ::/0 via 172.31.0.1 if=12"), 2u);
  ASSERT_EQ(routes.rows.size(), 2u);
  EXPECT_EQ(routes.rows[0].next_hop, "172.31.0.1");
  EXPECT_EQ(routes.rows[0].metric, 1u);
  EXPECT_EQ(routes.rows[0].protocol, 3u);
  EXPECT_EQ(routes.rows[1].destination, "::");
  EXPECT_EQ(routes.rows[1].next_hop, "fdfe:dcba:9876::1");

  ASSERT_TRUE(removeWindowsSplitRoutes(ctx));
  EXPECT_TRUE(routes.rows.empty());
  log.lines.clear();
  ASSERT_TRUE(removeWindowsSplitRoutes(ctx));  // already gone: not-found is tolerated silently
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(RoutesFixture, InstallFailuresAreCounted) {
  routes.refuse_v6 = true;  // the adapter has its IPv6 address: a refusal is a failure
  auto st = applyWindowsSplitRoutes(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "1 default route(s) failed");
  EXPECT_TRUE(log.Has("route add ::/0 via fdfe:dcba:9876::1 failed: CreateIpForwardEntry2 failed with error 1231"));
  ASSERT_EQ(routes.rows.size(), 1u);  // the IPv4 route stays

  routes.rows.clear();
  device = "Vexa 3";  // adapter missing: both attempted without an index
  st = applyWindowsSplitRoutes(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "2 default route(s) failed");
  EXPECT_TRUE(log.Has("[vexatun] lookup interface Vexa 3: no such network interface"));

  st = removeWindowsSplitRoutes(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "TUN interface not found");
}

// A machine with IPv6 switched off: the adapter never gets its IPv6 address and the
// system refuses IPv6 routes. The IPv4 tunnel comes up all the same, and says why
// IPv6 is missing.
TEST_F(RoutesFixture, WithoutIPv6TheIPv6RoutesAreLeftOutNotFailed) {
  ifaces.Find(12)->addresses = {{"172.31.0.1", 24}};
  routes.refuse_v6 = true;
  for (bool mapping_ranges : {false, true}) {
    SCOPED_TRACE(mapping_ranges ? "with the mapping ranges" : "default routes only");
    routes.rows.clear();
    log.lines.clear();
    ASSERT_TRUE(applyWindowsSplitRoutes(ctx, mapping_ranges));
    ASSERT_EQ(routes.rows.size(), mapping_ranges ? 2u : 1u);
    for (const auto& r : routes.rows) EXPECT_EQ(r.destination.find(':'), std::string::npos) << r.destination;
    EXPECT_TRUE(log.Has("route add ::/0 via fdfe:dcba:9876::1 skipped: Vexa has no IPv6 address (IPv6 off?)"));
    EXPECT_EQ(log.Has("route add fdfe:dcba:fffe::/64 via fdfe:dcba:9876::1 skipped"), mapping_ranges);
  }
}

// With DNS in the tunnel the engine's mapping ranges go through the adapter too, and
// the removal takes them out with the default routes.
TEST_F(RoutesFixture, MappingRangesAreRoutedThroughTheAdapterAndRemovedWithIt) {
  ASSERT_TRUE(applyWindowsSplitRoutes(ctx, true));
  ASSERT_EQ(routes.rows.size(), 4u);
  EXPECT_EQ(routes.rows[2].destination, "198.18.0.0");
  EXPECT_EQ(routes.rows[2].prefix_length, 15);
  EXPECT_EQ(routes.rows[2].next_hop, "172.31.0.1");
  EXPECT_EQ(routes.rows[3].destination, "fdfe:dcba:fffe::");
  EXPECT_EQ(routes.rows[3].prefix_length, 64);
  EXPECT_EQ(routes.rows[3].next_hop, "fdfe:dcba:9876::1");
  for (const auto& r : routes.rows) EXPECT_EQ(r.ifIndex, 12u);
  // A foreign route to the same range stays.
  routes.rows.push_back(Row(2, "198.18.0.0", 15, "192.168.1.1", 1));
  ASSERT_TRUE(removeWindowsSplitRoutes(ctx));
  ASSERT_EQ(routes.rows.size(), 1u);
  EXPECT_EQ(routes.rows[0].ifIndex, 2u);

  // A refused mapping-range route fails the step on its own count.
  routes.rows.clear();
  routes.refused_destinations = {"198.18.0.0"};
  auto st = applyWindowsSplitRoutes(ctx, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "1 mapping-range route(s) failed");
  EXPECT_TRUE(log.Has("route add 198.18.0.0/15 via 172.31.0.1 failed: CreateIpForwardEntry2 failed with error 5"));
}

TEST_F(RoutesFixture, EmptyDeviceNameUsesBaseName) {
  device = "";
  EXPECT_EQ(tunInterfaceIndex(ctx), 12u);
}

TEST_F(RoutesFixture, DeleteByInterfaceAnyGatewayAnyMetric) {
  routes.rows = {Row(2, "0.0.0.0", 0, "192.168.1.1", 25), Row(9, "0.0.0.0", 0, "10.6.0.1", 0),
                 Row(9, "0.0.0.0", 0, "10.6.0.2", 3)};
  ASSERT_TRUE(winDeleteDefaultRoute(routes, 9, "0.0.0.0", 0));
  ASSERT_EQ(routes.rows.size(), 2u);
  EXPECT_EQ(routes.rows[1].next_hop, "10.6.0.2");  // the first of interface 9 went

  auto st = winDeleteDefaultRoute(routes, 9, "10.6.0.99", 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, kErrorNotFound);

  // A matching route that refuses deletion is that failure, not "not found".
  routes.undeletable_indexes = {9};
  st = winDeleteDefaultRoute(routes, 9, "", 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, 5u);
}

TEST_F(RoutesFixture, RouteArgumentsAreValidated) {
  auto st = winAddRoute(routes, "0.0.0.0", "0.0.0.0", "nope", 12, 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "invalid route network=0.0.0.0 gateway=nope");
  st = winAddRouteV6(routes, "::/0", "nope", 12, 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "invalid gateway nope");
  st = winAddRouteV6(routes, "::/200", "fdfe::1", 12, 1);
  ASSERT_FALSE(st);
  ASSERT_TRUE(winAddRouteV6(routes, "2000::/3", "fdfe:dcba:9876::1", 12, 1));
  EXPECT_EQ(routes.rows.back().destination, "2000::");
  EXPECT_EQ(routes.rows.back().prefix_length, 3);
  // A mapped prefix is an IPv6 route: its length counts 128 bits.
  ASSERT_TRUE(winAddRouteV6(routes, "::ffff:10.0.0.0/104", "fdfe:dcba:9876::1", 12, 1));
  EXPECT_EQ(routes.rows.back().destination, "::ffff:10.0.0.0");
  EXPECT_EQ(routes.rows.back().prefix_length, 104);
  // The IPv4 form takes mapped addresses as the IPv4 ones they carry.
  ASSERT_TRUE(winAddRoute(routes, "::ffff:10.1.0.0", "255.255.0.0", "::ffff:172.31.0.1", 12, 1));
  EXPECT_EQ(routes.rows.back().destination, "10.1.0.0");
  EXPECT_EQ(routes.rows.back().prefix_length, 16);
  EXPECT_EQ(routes.rows.back().next_hop, "172.31.0.1");
}

}  // namespace
}  // namespace vexa::helper::tunnel::testing
