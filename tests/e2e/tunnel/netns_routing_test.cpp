// Address selection, adapter configuration, the tunnel's default routes and the foreign
// default-route clean-up, run for real against the kernel in a namespace of the test's own.
#include <gtest/gtest.h>

#include <algorithm>

#include "helper/tunnel/decisions/adapter_config.h"
#include "helper/tunnel/decisions/default_routes.h"
#include "helper/tunnel/decisions/foreign_routes.h"
#include "helper/tunnel/netlink/linux_net.h"
#include "helper/tunnel/decisions/net_errors.h"
#include "helper/tunnel/decisions/tun_addresses.h"
#include "helper/tunnel/lifecycle/tunnel_network.h"
#include "tests/e2e/tunnel/netns_fixture.h"
#include "tests/fixtures/tunnel/log_capture.h"

namespace vexa::helper::tunnel::testing {
namespace {

using namespace vexa::helper::tunnel;

// The route table with deletions refused on one interface, as when another product
// guards its route: the clean-up's fallbacks then act on the real table.
struct RefusingRoutes : RouteTable {
  // Listing and adding go straight to the real table. Deleting any row on refused_index fails with
  // an OS error of code 5 under the name DeleteIpForwardEntry2, while rows on other interfaces are
  // deleted for real.
  RouteTable& inner;
  uint32_t refused_index;
  RefusingRoutes(RouteTable& r, uint32_t index) : inner(r), refused_index(index) {}
  vexa::Result<std::vector<RouteRow>> List(Family f) override { return inner.List(f); }
  vexa::Status Add(const RouteRow& row) override { return inner.Add(row); }
  vexa::Status Delete(const RouteRow& row) override {
    if (row.ifIndex == refused_index) return OsError("DeleteIpForwardEntry2", 5);
    return inner.Delete(row);
  }
};

// Gives each test real netlink bindings, a context over them, a manual clock and a log capture,
// all made after the base fixture has entered the namespace.
class TunnelNetns : public NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Bindings are made inside the namespace; every call opens its sockets there.
    ifaces_ = MakeLinuxNetInterfaces();
    routes_ = MakeLinuxRouteTable();
    ctx_ = std::make_unique<TunnelContext>(
        *ifaces_, *routes_, TunnelSettings{}, [this] { return device_; }, clock_);
  }
  void TearDown() override {
    // The captured log is printed only when the test failed, to show what the tunnel code
    // reported.
    if (HasFailure())
      for (auto& l : log_.lines) std::printf("log: %s\n", l.c_str());
    // The context holds references to the bindings, so it goes first, while the namespace is still
    // entered.
    ctx_.reset();
    NetnsTest::TearDown();
  }

  // Returns 0 for an unknown name; Linux never gives an interface index 0, which is why callers
  // can assert greater than zero.
  uint32_t IndexOf(const std::string& linux_name) {
    auto i = ifaces_->LookupByName(linux_name);
    return i ? i->index : 0;
  }
  // Keeps only the rows IsDefaultRouteRow counts as default for the family. A listing failure is a
  // non-fatal failure and yields an empty vector.
  std::vector<RouteRow> Defaults(Family f) {
    std::vector<RouteRow> out;
    auto rows = routes_->List(f);
    EXPECT_TRUE(rows) << rows.error().message;
    if (rows)
      for (auto& r : *rows)
        if (IsDefaultRouteRow(r, f)) out.push_back(r);
    return out;
  }

  std::string device_ = "Vexa";
  // Time moves only through Advance, so log throttling can be stepped exactly.
  ManualClock clock_;
  LogCapture log_;
  std::unique_ptr<NetInterfaces> ifaces_;
  std::unique_ptr<RouteTable> routes_;
  std::unique_ptr<TunnelContext> ctx_;
};

TEST_F(TunnelNetns, AddressOnADownInterfaceBlocksTheFirstCandidate) {
  // Created by the ip command and not held open, the device exists without carrier, yet its
  // address still counts as in use.
  ASSERT_EQ(Sh("ip tuntap add mode tun name wg0"), 0);  // not held open, not up
  ASSERT_EQ(Sh("ip addr add 172.31.0.1/24 dev wg0"), 0);
  auto wg0 = ifaces_->LookupByName("wg0");
  ASSERT_TRUE(wg0);
  EXPECT_FALSE(wg0->up);

  pickTUNAddresses(*ctx_);
  EXPECT_EQ(ctx_->tunIPv4, "172.31.1.1");
  EXPECT_EQ(ctx_->tunIPv6, "fdfe:dcba:9877::1");
  EXPECT_EQ(log_.lines, std::vector<std::string>{"[vexatun] first 1 TUN address candidate(s) in use, using "
                                                 "172.31.1.1 (v6 fdfe:dcba:9877::1)"});
  // The IPv4-mapped form matches the plain IPv4 address, while a neighbour in the same subnet is
  // not assigned.
  EXPECT_TRUE(isIPAssignedOnSystem(*ifaces_, "::ffff:172.31.0.1"));
  EXPECT_FALSE(isIPAssignedOnSystem(*ifaces_, "172.31.0.2"));
}

TEST_F(TunnelNetns, ConfiguresAdapterAndInstallsRoutesIdempotently) {
  device_ = "Vexa 2";
  HeldTun tun("Vexa-2");
  ASSERT_TRUE(tun.Ok());
  ASSERT_EQ(Sh("ip link set Vexa-2 up"), 0);
  const uint32_t index = IndexOf("Vexa-2");
  ASSERT_GT(index, 0u);
  // On Linux the adapter's LUID is the interface index, found by the service-side name with its
  // space.
  ASSERT_EQ(winWintunAdapterLUID(*ifaces_, "Vexa 2"), std::optional<uint64_t>(index));

  pickTUNAddresses(*ctx_);
  // The second pass must succeed although the addresses are already on the device.
  for (int pass = 0; pass < 2; ++pass) {  // the second pass meets the existing IPv4 address
    auto st = winConfigureTUNInterface(*ifaces_, "Vexa 2", ctx_->tunIPv4, kTunIPv4Mask, ctx_->tunIPv6, kTunMtu);
    ASSERT_TRUE(st) << st.error().message;
  }
  auto iface = ifaces_->LookupByName("Vexa-2");
  ASSERT_TRUE(iface);
  std::vector<std::string> addresses;
  for (auto& a : iface->addresses) addresses.push_back(a.ip + "/" + std::to_string(a.prefix_length));
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "172.31.0.1/24"), addresses.end());
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "fdfe:dcba:9876::1/126"), addresses.end());
  // The grep checks that the configured MTU is 9000.
  EXPECT_EQ(Sh("ip link show Vexa-2 | grep -q 'mtu 9000'"), 0);

  ASSERT_TRUE(applyWindowsSplitRoutes(*ctx_));
  ASSERT_TRUE(applyWindowsSplitRoutes(*ctx_));  // "already exists" on both routes
  EXPECT_EQ(log_.Count("[vexatun] windows default routes: 0.0.0.0/0 + ::/0 via 172.31.0.1 if=" + std::to_string(index)),
            2u);
  auto v4 = Defaults(Family::kIPv4);
  ASSERT_EQ(v4.size(), 1u);
  EXPECT_EQ(v4[0].next_hop, "172.31.0.1");
  EXPECT_EQ(v4[0].ifIndex, index);
  // The tunnel's IPv4 default route goes in with metric 1.
  EXPECT_EQ(v4[0].metric, 1u);
  auto v6 = Defaults(Family::kIPv6);
  ASSERT_EQ(v6.size(), 1u);
  EXPECT_EQ(v6[0].next_hop, "fdfe:dcba:9876::1");

  // Removal deletes both families' default routes.
  ASSERT_TRUE(removeWindowsSplitRoutes(*ctx_));
  EXPECT_TRUE(Defaults(Family::kIPv4).empty());
  EXPECT_TRUE(Defaults(Family::kIPv6).empty());

  // With the adapter gone, removal reports it and installation counts both refusals.
  ASSERT_TRUE(applyWindowsSplitRoutes(*ctx_));
  // Closing the held descriptor makes the device disappear. Removal then fails because it cannot
  // find the interface, and installation fails for both the IPv4 and the IPv6 route.
  tun.Close();
  auto st = removeWindowsSplitRoutes(*ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "TUN interface not found");
  st = applyWindowsSplitRoutes(*ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "2 default route(s) failed");
}

TEST_F(TunnelNetns, AdapterWithoutIPv6KeepsTheIPv4Route) {
  HeldTun tun("Vexa");
  ASSERT_TRUE(tun.Ok());
  // With IPv6 disabled on the device before it comes up, the IPv6 address cannot be set.
  ASSERT_EQ(Sh("sysctl -w net.ipv6.conf.Vexa.disable_ipv6=1"), 0);
  ASSERT_EQ(Sh("ip link set Vexa up"), 0);
  pickTUNAddresses(*ctx_);
  auto st = winConfigureTUNInterface(*ifaces_, "Vexa", ctx_->tunIPv4, kTunIPv4Mask, ctx_->tunIPv6, kTunMtu);
  ASSERT_FALSE(st);
  // rfind at position 0 returning 0 is a prefix test on the message.
  EXPECT_EQ(st.error().message.rfind("set ipv6 address: ", 0), 0u) << st.error().message;
  // The call failed, but the IPv4 address it set first stays in place.
  EXPECT_TRUE(isIPAssignedOnSystem(*ifaces_, "172.31.0.1"));  // the IPv4 address went in first

  // The kernel refuses the IPv6 route; without an IPv6 address on the adapter that is
  // no failure of the (IPv4) route step.
  st = applyWindowsSplitRoutes(*ctx_);
  // The IPv6 route is refused, and the result is still success because the adapter has no IPv6
  // address; the skip is only logged.
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_TRUE(log_.Has("[vexatun] route add ::/0 via fdfe:dcba:9876::1 skipped: Vexa has no IPv6 address"));
  auto v4 = Defaults(Family::kIPv4);
  ASSERT_EQ(v4.size(), 1u);
  EXPECT_EQ(v4[0].next_hop, "172.31.0.1");
}

TEST_F(TunnelNetns, PhysicalNetworkFollowsCarrier) {
  AddPhysicalNetwork();
  // A healthy physical network is reported without any log line.
  EXPECT_TRUE(physicalNetworkAvailable(*ctx_));
  EXPECT_TRUE(log_.lines.empty());

  // Throttle trace: the loss of carrier logs once at first detection, stays silent 29 s later, and
  // logs again when 30 s have passed.
  ASSERT_EQ(Sh("ip link set eth0-peer down"), 0);  // eth0 loses its carrier
  const std::string stale =
      "[vexatun] default route present but egress interface link down (Wi-Fi signal lost?), deferring TUN";
  EXPECT_FALSE(physicalNetworkAvailable(*ctx_));
  EXPECT_EQ(log_.Count(stale), 1u);
  clock_.Advance(std::chrono::seconds(29));
  EXPECT_FALSE(physicalNetworkAvailable(*ctx_));
  EXPECT_EQ(log_.Count(stale), 1u);
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(physicalNetworkAvailable(*ctx_));
  EXPECT_EQ(log_.Count(stale), 2u);

  ASSERT_EQ(Sh("ip link set eth0-peer up"), 0);
  // Once carrier is back, the check passes again without waiting for the clock.
  EXPECT_TRUE(physicalNetworkAvailable(*ctx_));
}

TEST_F(TunnelNetns, RemovesOtherTunnelsDefaultRoutesOnly) {
  AddPhysicalNetwork();
  HeldTun wg0("wg0"), other("My-Tunnel"), own("Vexa");
  ASSERT_TRUE(wg0.Ok() && other.Ok() && own.Ok());
  for (const char* dev : {"wg0", "My-Tunnel", "Vexa"}) ASSERT_EQ(Sh(std::string("ip link set ") + dev + " up"), 0);
  ASSERT_EQ(Sh("ip addr add 10.6.0.2/24 dev wg0"), 0);
  ASSERT_EQ(Sh("ip route add default via 10.6.0.1 dev wg0 metric 50"), 0);
  ASSERT_EQ(Sh("ip route add default dev My-Tunnel metric 60"), 0);
  pickTUNAddresses(*ctx_);
  ASSERT_TRUE(winConfigureTUNInterface(*ifaces_, "Vexa", ctx_->tunIPv4, kTunIPv4Mask, ctx_->tunIPv6, kTunMtu));
  ASSERT_TRUE(applyWindowsSplitRoutes(*ctx_));
  EXPECT_TRUE(physicalNetworkAvailable(*ctx_));
  // Cleared so the checks below see only the clean-up's lines.
  log_.lines.clear();

  cleanForeignDefaultRoutes(*ctx_);
  const auto wg0_index = std::to_string(IndexOf("wg0"));
  const auto other_index = std::to_string(IndexOf("My-Tunnel"));
  EXPECT_TRUE(log_.Has("[vexatun] windows default routes before cleanup: "));
  EXPECT_TRUE(
      log_.Has("[vexatun] removed foreign default route 0.0.0.0/0 via 10.6.0.1 (dev wg0 if " + wg0_index + ")"));
  EXPECT_TRUE(
      log_.Has("[vexatun] removed foreign default route 0.0.0.0/0 via 0.0.0.0 (dev My-Tunnel if " + other_index + ")"));
  EXPECT_FALSE(log_.Has("warning"));

  std::vector<std::string> left;
  for (auto& r : Defaults(Family::kIPv4)) left.push_back(r.next_hop + "@" + std::to_string(r.ifIndex));
  std::sort(left.begin(), left.end());
  // Only the physical route and the service's own tunnel route survive the clean-up.
  std::vector<std::string> expected = {"10.99.0.1@" + std::to_string(IndexOf("eth0")),
                                       "172.31.0.1@" + std::to_string(IndexOf("Vexa"))};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

TEST_F(TunnelNetns, ForeignRouteOnTheLanGatewayNeverCostsThePhysicalRoute) {
  AddPhysicalNetwork();
  HeldTun wg0("wg0");
  ASSERT_TRUE(wg0.Ok());
  ASSERT_EQ(Sh("ip link set wg0 up"), 0);
  const uint32_t eth0 = IndexOf("eth0"), wg0_index = IndexOf("wg0");
  const std::string failed = "[vexatun] failed to delete foreign default route via 10.99.0.1 (dev wg0 if " +
                             std::to_string(wg0_index) + " metric 50)";
  // Another client's route shares the physical next hop. While its own interface
  // refuses the deletion, the route stays and so does the physical one.
  ASSERT_EQ(Sh("ip route add default via 10.99.0.1 dev wg0 onlink metric 50"), 0);
  {
    // Scoped so this refusing context is gone before the unrestricted clean-up below.
    RefusingRoutes refusing(*routes_, wg0_index);
    TunnelContext ctx(
        *ifaces_, refusing, TunnelSettings{}, [] { return std::string("Vexa"); }, clock_);
    // Set directly, since no addresses were picked in this test.
    ctx.tunIPv4 = "172.31.0.1";
    cleanForeignDefaultRoutes(ctx);
  }
  EXPECT_TRUE(log_.Has(failed));
  // The refused deletion is logged as a failure, and no fallback removes the physical route that
  // shares the gateway; both routes remain.
  EXPECT_FALSE(log_.Has("removed foreign"));
  EXPECT_FALSE(log_.Has("warning"));
  std::vector<uint32_t> left;
  for (auto& r : Defaults(Family::kIPv4)) left.push_back(r.ifIndex);
  std::sort(left.begin(), left.end());
  std::vector<uint32_t> both = {eth0, wg0_index};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(left, both);

  // Once its interface lets it go, only the foreign route goes.
  log_.lines.clear();
  // ctx_ works on the real table without refusals.
  ctx_->tunIPv4 = "172.31.0.1";
  cleanForeignDefaultRoutes(*ctx_);
  EXPECT_TRUE(log_.Has("[vexatun] removed foreign default route 0.0.0.0/0 via 10.99.0.1 (dev wg0 if " +
                       std::to_string(wg0_index) + ")"));
  EXPECT_FALSE(log_.Has("warning"));
  auto remaining = Defaults(Family::kIPv4);
  ASSERT_EQ(remaining.size(), 1u);
  // The physical route on eth0 is the only default left.
  EXPECT_EQ(remaining[0].ifIndex, eth0);
  EXPECT_EQ(remaining[0].next_hop, "10.99.0.1");
}

TEST_F(TunnelNetns, AssembledNetworkServesTheEngineByAdapterName) {
  HeldTun tun("Vexa-3");
  ASSERT_TRUE(tun.Ok());
  ASSERT_EQ(Sh("ip link set Vexa-3 up"), 0);
  // Assembled from system bindings with the service-side device name "Vexa 3".
  TunnelNetwork net(
      MakeSystemBindings(), TunnelSettings{}, [] { return std::string("Vexa 3"); }, [] { return true; }, clock_);
  net.PickTUNAddresses();
  const std::string v4 = net.tunIPv4();
  const std::string v6 = net.tunIPv6();
  // No other interface holds an address here, so the first candidate is taken.
  EXPECT_EQ(v4, "172.31.0.1");
  EXPECT_EQ(net.Context().tunIPv6, v6);
  EXPECT_EQ(winWintunAdapterLUID(net.Interfaces(), "Vexa 3"), std::optional<uint64_t>(IndexOf("Vexa-3")));
  ASSERT_TRUE(net.ConfigureTUNInterface("Vexa 3", v4, kTunIPv4Mask, v6, kTunMtu));
  // Looked up by the service-side name with its space, not by the Linux name.
  auto iface = net.LookupInterface("Vexa 3");
  ASSERT_TRUE(iface);
  EXPECT_TRUE(iface->up);
  auto carries = [&](const std::string& ip) {
    // Here the addresses are plain text and are compared directly with v4 and v6.
    return std::find(iface->addresses.begin(), iface->addresses.end(), ip) != iface->addresses.end();
  };
  EXPECT_TRUE(carries(v4));
  EXPECT_TRUE(carries(v6));
  // An unknown device name yields no interface.
  EXPECT_FALSE(net.LookupInterface("Vexa 4"));
  net.CleanNetworkProfiles();  // no profile store on Linux: nothing happens, nothing logged
  EXPECT_TRUE(log_.lines.empty());
}

}  // namespace
}  // namespace vexa::helper::tunnel::testing
