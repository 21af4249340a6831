// The engine's DNS settings as the service's tunnel networking fills them: addresses next
// to the picked pair, the physical network's interface and resolvers, the upstream
// setting, one name table for every engine, and nothing when switched off.
#include <gtest/gtest.h>

#include "fake_net.h"
#include "helper/tunnel/lifecycle/tunnel_network.h"

namespace vexa::helper::tunnel::testing {
namespace {

// DnsGuard whose actions all succeed and report nothing set. Only PhysicalResolvers matters here:
// it records the interface index it was asked about and returns the configured list.
struct FakeGuard final : DnsGuard {
  std::vector<std::string> resolvers;
  uint32_t asked_index = 0;
  vexa::Status SetServers(const DnsGuardPlan&) override { return {}; }
  vexa::Status Block(const DnsGuardPlan&) override { return {}; }
  vexa::Status Remove() override { return {}; }
  bool ServersSet() const override { return false; }
  bool Blocked() const override { return false; }
  vexa::Status FlushResolverCache() override { return {}; }
  std::vector<std::string> PhysicalResolvers(uint32_t index) override {
    asked_index = index;
    return resolvers;
  }
};

struct NetworkFixture : ::testing::Test {
  // ifaces and guard are views into objects moved into the bindings, and those objects live as
  // long as network.
  FakeInterfaces* ifaces = nullptr;
  FakeGuard* guard = nullptr;
  std::unique_ptr<TunnelNetwork> network;
  // Read through a lambda on every EngineDnsSettings call, so toggling it takes effect without
  // remaking the network.
  bool dns_wanted = true;

  void Make(bool with_guard) {
    auto i = std::make_unique<FakeInterfaces>();
    auto r = std::make_unique<FakeRoutes>();
    ifaces = i.get();
    ifaces->Add(2, "Ethernet", "Intel(R) Ethernet", true, {{"192.168.1.10", 24}});
    ifaces->Add(5, "Other", "Intel(R) Ethernet", true, {{"172.31.0.2", 24}});
    r->rows.push_back(FakeRoutes::Default(2, "192.168.1.1", 25));
    SystemBindings bindings{std::move(i), std::move(r), nullptr, nullptr};
    if (with_guard) {
      auto g = std::make_unique<FakeGuard>();
      guard = g.get();
      guard->resolvers = {"192.168.1.1", "172.31.0.3"};
      bindings.dns = std::move(g);
    }
    TunnelSettings settings;
    // The padding is deliberate: the settings must come out trimmed.
    settings.tun_dns_upstream = " 10.88.0.53:5353 ";
    network = std::make_unique<TunnelNetwork>(
        std::move(bindings), settings, [] { return std::string("Vexa"); }, [this] { return dns_wanted; },
        vexa::helper::SystemClock());
    // The DNS settings derive from the picked pair, so picking has to happen before
    // EngineDnsSettings is asked.
    network->PickTUNAddresses();
  }
};

TEST_F(NetworkFixture, SettingsFollowThePickedPairAndThePhysicalNetwork) {
  Make(true);
  ASSERT_EQ(network->tunIPv4(), "172.31.0.1");
  const vexa::engine::DnsSettings dns = network->EngineDnsSettings();
  EXPECT_TRUE(dns.enabled);
  EXPECT_EQ(dns.tunnel_ipv4, "172.31.0.3");  // .2 is taken by another interface
  EXPECT_EQ(dns.tunnel_ipv6, "fdfe:dcba:9876::2");
  EXPECT_EQ(dns.local_interface, 2u);
  // The resolvers are asked for on the default route's interface.
  EXPECT_EQ(guard->asked_index, 2u);
  // The tunnel's own resolver address never counts as a physical one.
  EXPECT_EQ(dns.local_resolvers, std::vector<std::string>{"192.168.1.1"});
  EXPECT_EQ(dns.upstream, "10.88.0.53:5353");
  ASSERT_NE(dns.mapping, nullptr);
  EXPECT_EQ(network->EngineDnsSettings().mapping, dns.mapping) << "one name table for every engine";
}

TEST_F(NetworkFixture, SwitchedOffOrWithoutABindingTheEngineLeavesDnsAlone) {
  Make(true);
  dns_wanted = false;
  EXPECT_FALSE(network->EngineDnsSettings().enabled);
  dns_wanted = true;
  EXPECT_TRUE(network->EngineDnsSettings().enabled);
  // Without a DNS binding the settings are disabled, and the set and block calls both fail.
  Make(false);
  EXPECT_FALSE(network->EngineDnsSettings().enabled);
  EXPECT_FALSE(network->SetDnsServers("Vexa", {}));
  EXPECT_FALSE(network->BlockDns("Vexa", {}));
}

}  // namespace
}  // namespace vexa::helper::tunnel::testing
