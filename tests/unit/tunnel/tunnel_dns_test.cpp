// DNS in tunnel mode, the service's decisions: where the tunnel's resolver answers, what
// the Linux block's rule text holds, and the resolver configuration read and written.
#include "helper/tunnel/decisions/tunnel_dns.h"

#include <gtest/gtest.h>

#include "engine/platform/socket_binding.h"
#include "helper/tunnel/decisions/wfp_dns_filters.h"

namespace vexa::helper::tunnel {
namespace {

std::vector<NetInterface> Carrying(std::vector<std::string> addresses) {
  NetInterface iface;
  iface.alias = "eth0";
  for (auto& a : addresses) iface.addresses.push_back({a, 24});
  return {iface};
}

TEST(TunnelDnsAddresses, NextFreeAddressAfterTheTunnelsOwnInItsSubnet) {
  struct Case {
    const char* what;
    std::string own;
    int prefix;
    std::vector<std::string> taken;
    std::string want;
  } cases[] = {
      {"first pick", "172.31.0.1", 24, {}, "172.31.0.2"},
      {"a later candidate", "172.31.10.1", 24, {}, "172.31.10.2"},
      {"the next one is taken", "172.31.0.1", 24, {"172.31.0.2", "172.31.0.3"}, "172.31.0.4"},
      {"taken in its mapped spelling", "172.31.0.1", 24, {"::ffff:172.31.0.2"}, "172.31.0.3"},
      {"never the broadcast address", "172.31.0.253", 24, {"172.31.0.254"}, ""},
      {"never past the subnet", "172.31.0.254", 24, {}, ""},
      {"IPv6 partner", "fdfe:dcba:9876::1", 126, {}, "fdfe:dcba:9876::2"},
      {"IPv6 within /126", "fdfe:dcba:9877::1", 126, {"fdfe:dcba:9877::2"}, "fdfe:dcba:9877::3"},
      {"IPv6 /126 full", "fdfe:dcba:9877::1", 126, {"fdfe:dcba:9877::2", "fdfe:dcba:9877::3"}, ""},
      {"not an address", "vexa", 24, {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NextFreeAddressAfter(c.own, c.prefix, Carrying(c.taken)), c.want) << c.what;
}

TEST(TunnelDnsAddresses, PairFollowsThePickedPair) {
  const TunnelDnsAddresses at = PickTunnelDnsAddresses("172.31.1.1", "fdfe:dcba:9877::1", Carrying({}));
  EXPECT_EQ(at.ipv4, "172.31.1.2");
  EXPECT_EQ(at.ipv6, "fdfe:dcba:9877::2");
  EXPECT_EQ(at.List(), (std::vector<std::string>{"172.31.1.2", "fdfe:dcba:9877::2"}));
  EXPECT_EQ(PickTunnelDnsAddresses("172.31.1.1", "", Carrying({})).List(), std::vector<std::string>{"172.31.1.2"});
}

// nftables stops at the first verdict, so the rule text is checked in order: the
// tunnel's interface passes everything; the multicast name protocols are dropped on
// every other interface, loopback included; then loopback passes; the engine's own
// port-53 questions pass by their mark; port 53 and DNS over TLS are dropped.
TEST(TunnelDnsBlock, RuleTextDropsNameLookupsEverywhereButTheTunnel) {
  auto rules = NftDnsBlockRules("Vexa-2");
  ASSERT_TRUE(rules) << rules.error().message;
  char mark[16];
  std::snprintf(mark, sizeof mark, "0x%08x", vexa::engine::kEngineSocketMark);
  size_t at = 0;
  for (std::string part :
       {std::string("table inet vexa_dns"), std::string("flags owner"), std::string("hook output"),
        std::string("oifname \"Vexa-2\" accept"), std::string("udp dport { 5355, 5353, 137 } drop"),
        std::string("oifname \"lo\" accept"), std::string("meta mark ") + mark + " udp dport 53 accept",
        std::string("meta mark ") + mark + " tcp dport 53 accept", std::string("udp dport 53 drop"),
        std::string("tcp dport { 53, 853 } drop")}) {
    const size_t found = rules->find(part, at);
    ASSERT_NE(found, std::string::npos) << part << " (in this order) in\n" << *rules;
    at = found + part.size();
  }
  EXPECT_EQ(NftDnsBlockRemoval(), "delete table inet vexa_dns\n");
}

TEST(TunnelDnsBlock, RefusesInterfaceNamesThatCouldChangeTheRules) {
  for (const char* bad : {"", "Vexa 2", "a\" } accept; drop", "a-name-far-too-long", "eth0\n"})
    EXPECT_FALSE(NftDnsBlockRules(bad)) << bad;
}

TEST(TunnelDnsResolvConf, ReadsNameserversAndWritesTheTunnels) {
  const std::string text =
      "# generated\nsearch lan\nnameserver 10.99.0.1\n  nameserver\t192.168.1.1 # router\n"
      "nameservers 1.1.1.1\nnameserver fe80::1%eth0\noptions edns0\nnameserver";
  EXPECT_EQ(ResolvConfNameservers(text), (std::vector<std::string>{"10.99.0.1", "192.168.1.1", "fe80::1%eth0"}));
  const std::string written = ResolvConfText({"172.31.0.2", "fdfe:dcba:9876::2"});
  EXPECT_EQ(ResolvConfNameservers(written), (std::vector<std::string>{"172.31.0.2", "fdfe:dcba:9876::2"}));
}

// Windows, per address family: port 53 permitted through the tunnel, over loopback and
// for the service's own program; DNS over TLS (TCP 853) through the tunnel and over
// loopback; the name multicast protocols (UDP, any of three ports: conditions on one
// field are alternatives) through the tunnel only; each blocked everywhere else, the
// permits outweighing the blocks.
TEST(WfpDnsBlock, PermitsOutweighTheBlocksOnBothFamilies) {
  const uint64_t luid = 0x0006'0000'0012'0000;
  const auto filters = WfpDnsBlockFilters(luid);
  const WfpCondition dns{WfpField::kIpRemotePort, WfpMatch::kEqual, 53};
  const WfpCondition dot{WfpField::kIpRemotePort, WfpMatch::kEqual, 853};
  const WfpCondition tcp{WfpField::kIpProtocol, WfpMatch::kEqual, 6};
  const WfpCondition udp{WfpField::kIpProtocol, WfpMatch::kEqual, 17};
  const WfpCondition tunnel{WfpField::kIpLocalInterface, WfpMatch::kEqual, luid};
  const WfpCondition loopback{WfpField::kFlags, WfpMatch::kFlagsAllSet, kWfpConditionFlagIsLoopback};
  const WfpCondition service{WfpField::kAleAppId, WfpMatch::kEqual, 0};
  const WfpCondition llmnr{WfpField::kIpRemotePort, WfpMatch::kEqual, 5355};
  const WfpCondition mdns{WfpField::kIpRemotePort, WfpMatch::kEqual, 5353};
  const WfpCondition netbios{WfpField::kIpRemotePort, WfpMatch::kEqual, 137};
  struct Want {
    bool permit;
    std::vector<WfpCondition> conditions;
  } want[] = {
      {true, {dns, tunnel}},
      {true, {dns, loopback}},
      {true, {dns, service}},
      {false, {dns}},
      {true, {dot, tcp, tunnel}},
      {true, {dot, tcp, loopback}},
      {false, {dot, tcp}},
      {true, {llmnr, mdns, netbios, udp, tunnel}},
      {false, {llmnr, mdns, netbios, udp}},
  };
  constexpr size_t kPerFamily = std::size(want);
  ASSERT_EQ(filters.size(), 2 * kPerFamily);
  for (size_t i = 0; i < filters.size(); ++i) {
    const WfpFilter& f = filters[i];
    const Want& w = want[i % kPerFamily];
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.layer, i < kPerFamily ? WfpLayer::kAleAuthConnectV4 : WfpLayer::kAleAuthConnectV6);
    EXPECT_EQ(f.permit, w.permit);
    EXPECT_EQ(f.conditions, w.conditions);
    if (!f.permit) {
      for (const auto& p : filters) {
        if (p.permit) {
          EXPECT_GT(p.weight, f.weight) << p.name;
        }
      }
    }
  }
}

TEST(WfpDnsBlock, AdapterDnsServersSplitByFamily) {
  auto lists = SplitAdapterDnsServers({"172.31.0.2", "fdfe:dcba:9876::2", "bogus", "172.31.0.3", "::ffff:172.31.0.4"});
  EXPECT_EQ(lists.ipv4, "172.31.0.2,172.31.0.3,172.31.0.4");
  EXPECT_EQ(lists.ipv6, "fdfe:dcba:9876::2");
  EXPECT_EQ(SplitAdapterDnsServers({}).ipv4, "");
}

}  // namespace
}  // namespace vexa::helper::tunnel
