// Adapter recognition, look-ups and the configuration of the tunnel adapter.
#include <gtest/gtest.h>

#include "fake_net.h"
#include "helper/tunnel/decisions/adapter_config.h"
#include "helper/tunnel/decisions/foreign_route_rules.h"

namespace vexa::helper::tunnel::testing {
namespace {

// The two checks disagree. The adapter check, given alias plus description, rejects "wg0" and the
// ZeroTier port, which the name check accepts. Neither matches a plain Ethernet NIC or Wi-Fi.
TEST(AdapterRecognition, AdapterListAndNameListDiffer) {
  struct Case {
    const char* lowered;
    bool adapter;  // winIsTunnelAdapter (alias + " " + description)
    bool name;     // isWindowsTunnelIfaceName
  } cases[] = {
      {"my tunnel intel(r) ethernet", true, true},
      {"ethernet 2 intel(r) ethernet connection i219-v", false, false},
      {"wg0", false, true},
      {"corp zerotier one virtual port", false, true},
      {"local area connection tap-windows adapter v9", true, true},
      {"vexa wintun userspace tunnel", true, true},
      {"proton nordlynx", true, true},
      {"openvpn data channel offload", true, true},
      {"wireguard tunnel", true, true},
      {"wi-fi", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(winIsTunnelAdapter(c.lowered), c.adapter) << c.lowered;
    EXPECT_EQ(isWindowsTunnelIfaceName(c.lowered), c.name) << c.lowered;
  }
}

TEST(AdapterRecognition, MaskToPrefix) {
  struct Case {
    const char* mask;
    int prefix;  // -1: error
  } cases[] = {{"0.0.0.0", 0},        {"255.255.255.0", 24},      {"255.255.255.255", 32},
               {"255.255.128.0", 17}, {"::ffff:255.255.0.0", 16}, {"255.0.255.0", 8},
               {"garbage", -1}};
  for (const auto& c : cases) {
    auto p = winMaskToPrefix(c.mask);
    if (c.prefix < 0) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message, std::string("invalid mask ") + c.mask);
    } else {
      ASSERT_TRUE(p) << c.mask;
      EXPECT_EQ(*p, c.prefix) << c.mask;
    }
  }
}

TEST(AdapterRecognition, PrimaryIPv4SkipsV6AndLoopback) {
  NetInterface n;
  n.addresses = {{"fe80::1", 64}, {"127.0.0.1", 8}, {"::ffff:10.9.8.7", 120}, {"10.0.0.2", 24}};
  EXPECT_EQ(winAdapterPrimaryIPv4(n), "10.9.8.7");
  n.addresses = {{"fe80::1", 64}, {"::1", 128}, {"::ffff:127.0.0.1", 104}};
  EXPECT_EQ(winAdapterPrimaryIPv4(n), "");
}

// Only adapter 9 qualifies, through its "My Tunnel" alias. Its link-local fe80::2 appears in
// neither list, and a failing interface listing yields an empty list rather than an error.
TEST(AdapterRecognition, TunnelAdapterListCarriesIdentity) {
  FakeInterfaces ifaces;
  ifaces.Add(4, "Ethernet", "Intel(R) Ethernet", true, {{"192.168.1.5", 24}});
  ifaces.Add(9, "My Tunnel", "Realtek PCIe", true, {{"fe80::2", 64}, {"10.8.0.2", 24}}).guid = "{G}";
  auto list = winListTunnelAdapters(ifaces);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Index, 9u);
  EXPECT_EQ(list[0].Alias, "My Tunnel");
  EXPECT_EQ(list[0].GUID, "{G}");
  EXPECT_EQ(list[0].LUID, 0x1009u);
  EXPECT_EQ(list[0].IPv4, std::vector<std::string>{"10.8.0.2"});
  EXPECT_TRUE(list[0].IPv6.empty());
  ifaces.fail_list = true;
  EXPECT_TRUE(winListTunnelAdapters(ifaces).empty());
}

// Resolution tries the driver's adapters first, then the interface list, then a friendly-name
// lookup.
TEST(ResolveAdapter, TriesDriverThenListThenLookup) {
  FakeInterfaces ifaces;
  ifaces.Add(12, "Vexa", "Vexa Tunnel");
  ifaces.tunnel_driver_adapters = {"Vexa", "Vexa 2"};
  auto r = winResolveAdapter(ifaces, "Vexa");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->luid, 0x100Cu);
  EXPECT_EQ(r->index, 12u);

  // Known to the driver only: LUID from the driver, index 0, no error.
  r = winResolveAdapter(ifaces, "Vexa 2");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->luid, 0x9999u);
  EXPECT_EQ(r->index, 0u);

  // Not a driver adapter: found by friendly name, case and blanks ignored.
  ifaces.Add(5, "Ethernet 2", "NIC");
  // Surrounding blanks and letter case are ignored when matching the friendly name.
  r = winResolveAdapter(ifaces, "  ethernet 2 ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->index, 5u);

  r = winResolveAdapter(ifaces, "Nothing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "lookup interface Nothing: no such network interface");
}

struct ConfigureFixture : ::testing::Test {
  FakeInterfaces ifaces;
  LogCapture log;
  void SetUp() override {
    ifaces.Add(12, "Vexa", "Vexa Tunnel");
    ifaces.tunnel_driver_adapters = {"Vexa"};
  }
  vexa::Status Configure(const std::string& name = "Vexa") {
    return winConfigureTUNInterface(ifaces, name, "172.31.0.1", "255.255.255.0", "fdfe:dcba:9876::1", 9000);
  }
};

TEST_F(ConfigureFixture, AddsAddressesThenMtuAndMetric) {
  ASSERT_TRUE(Configure());
  // The expected order is: add IPv4, delete IPv6 before re-adding it as /126, then MTU and metric
  // 1 for each family.
  EXPECT_EQ(ifaces.calls, (std::vector<std::string>{"add 172.31.0.1/24", "del fdfe:dcba:9876::1",
                                                    "add fdfe:dcba:9876::1/126", "mtu v4 9000 1", "mtu v6 9000 1"}));
  // A second pass meets 183 on IPv4 and re-creates IPv6: still success.
  ifaces.calls.clear();
  ASSERT_TRUE(Configure());
  // On a second run the existing IPv4 address still counts as success, and the IPv6 delete-and-add
  // keeps the adapter at two addresses with nothing logged.
  EXPECT_EQ(ifaces.calls[0], "add 172.31.0.1/24");
  EXPECT_EQ(ifaces.calls[1], "del fdfe:dcba:9876::1");
  EXPECT_EQ(ifaces.Find(12)->addresses.size(), 2u);
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(ConfigureFixture, ErrorsCarryContext) {
  ifaces.fail_add_v4 = true;
  auto st = Configure();
  ASSERT_FALSE(st);
  // The Windows error code is kept on the error as well as in its text.
  EXPECT_EQ(st.error().message, "set ipv4 address: CreateUnicastIpAddressEntry failed with error 5");
  EXPECT_EQ(st.error().code, 5u);

  st = Configure("Missing");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "lookup interface Missing: no such network interface");

  ifaces.fail_add_v4 = false;
  st = winConfigureTUNInterface(ifaces, "Vexa", "172.31.0.1", "bad", "fdfe:dcba:9876::1", 9000);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "invalid mask bad");

  // An adapter whose LUID is 0 is refused before any address is set.
  ifaces.Add(20, "Zero", "").luid = 0;
  st = Configure("Zero");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "wintun adapter Zero has no LUID yet");
}

// MTU failures (error 87) are logged once per family, and configuring still succeeds.
TEST_F(ConfigureFixture, MtuFailureIsLoggedNotReturned) {
  ifaces.fail_mtu = true;
  ASSERT_TRUE(Configure());
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0], "[vexatun] set ipv4 mtu/metric on Vexa: SetIpInterfaceEntry failed with error 87");
  EXPECT_EQ(log.lines[1], "[vexatun] set ipv6 mtu/metric on Vexa: SetIpInterfaceEntry failed with error 87");
}

TEST_F(ConfigureFixture, AdapterWithoutIndexGetsAddressesOnly) {
  // The driver knows "Vexa 2" but no interface carries the name yet: index 0.
  ifaces.tunnel_driver_adapters.insert("Vexa 2");
  ifaces.Add(0, "pending", "").luid = 0x9999;
  ASSERT_TRUE(Configure("Vexa 2"));
  // With index 0 the three address steps run through the driver's LUID, but the MTU and metric
  // steps are skipped.
  for (const auto& c : ifaces.calls) EXPECT_EQ(c.rfind("mtu", 0), std::string::npos) << c;
  EXPECT_EQ(ifaces.calls.size(), 3u);
}

}  // namespace
}  // namespace vexa::helper::tunnel::testing
