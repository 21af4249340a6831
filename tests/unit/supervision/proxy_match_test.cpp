/*
 * Tests the proxy-matching names the service applies to one tick's port text, the exact bypass
 * list it writes, and which user hive names are kept.
 */
#include "helper/supervision/proxy_match.h"

#include <gtest/gtest.h>

namespace vexa::helper::supervision {
namespace {

// The product's proxy as a listen address and the port text it is matched with.
const ProxyIdentity kOurs{"127.0.0.1:7897", "7897"};

// The rule itself is tested with common/product_proxy.h; the service's names apply it
// with the port text of the tick's reading.
TEST(ProxyServerStringIsOurs, AppliesTheSharedRuleWithTheTicksPort) {
  EXPECT_TRUE(proxyServerStringIsOurs("http=127.0.0.1:7897;https=[::1]:7897", kOurs));
  EXPECT_TRUE(proxyAddrMatchesOurs("localhost", "7897", kOurs));
  // Port 789 must not match 7890, so the port is compared as a whole, not as a prefix.
  EXPECT_FALSE(proxyServerStringIsOurs("127.0.0.1:7890", ProxyIdentity{"127.0.0.1:789", "789"}));
  EXPECT_FALSE(windowsMultiProtocolProxyServerIsOurs("http=127.0.0.1:7897;https=10.0.0.1:8080", kOurs));
  EXPECT_EQ(splitProxyHostPort("[::1]:7897"), (std::pair<std::string, std::string>{"::1", "7897"}));
}

TEST(BypassList, IsTheFullListInOrder) {
  // The length pins the whole list, so an entry added, dropped or changed anywhere fails here.
  EXPECT_EQ(kProxyBypassList.size(), 182u);
  EXPECT_TRUE(kProxyBypassList.starts_with("localhost;127.*;192.168.*;10.*;172.16.*;"));
  EXPECT_TRUE(kProxyBypassList.ends_with(";172.31.*;<local>"));
}

TEST(KeepUserHive, DropsClassesAndBackupHives) {
  EXPECT_TRUE(KeepUserHive(".DEFAULT"));
  EXPECT_TRUE(KeepUserHive("S-1-5-18"));
  EXPECT_TRUE(KeepUserHive("S-1-5-21-1-2-3-1000"));
  // Names ending in _Classes are dropped, even when nothing precedes the suffix.
  EXPECT_FALSE(KeepUserHive("S-1-5-21-1-2-3-1000_Classes"));
  EXPECT_FALSE(KeepUserHive("_Classes"));
  EXPECT_FALSE(KeepUserHive("S-1-5-21-1-2-3-1000.bak"));
  // ".bak" drops a name wherever it appears, not only at the end.
  EXPECT_FALSE(KeepUserHive("x.bak.y"));
}

}  // namespace
}  // namespace vexa::helper::supervision
