#include "helper/supervision/proxy_match.h"

#include <gtest/gtest.h>

namespace helper::supervision {
namespace {

const ProxyIdentity kOurs{"127.0.0.1:7897", "7897"};

TEST(ProxyServerStringIsOurs, RecognisesOurFormsAndNothingElse) {
  struct Case {
    const char* server;
    bool ours;
  } cases[] = {
      {"127.0.0.1:7897", true},
      {"  127.0.0.1:7897\t", true},
      {"LOCALHOST:7897", true},
      {"[::1]:7897", true},
      {"http://127.0.0.1:7897", true},
      {"socks5://localhost:7897/", true},
      {"127.0.0.1:78970", true},  // contains our address: accepted as written
      {"127.0.0.1:07897", false},
      {"127.0.0.1:7898", false},
      {"10.0.0.1:7897", false},
      {"[::2]:7897", false},
      {"", false},
      {"   ", false},
      {"http=127.0.0.1:7897;https=127.0.0.1:7897", true},
      {"HTTP=127.0.0.1:7897;HTTPS=[::1]:7897", true},
      {"http=127.0.0.1:7897;https=10.0.0.1:8080", false},
      {"http=127.0.0.1:7897;garbage;;", true},   // an entry without "=" is ignored
      {"http=;https=", false},                   // no entry matched
      {"socks=localhost:7897", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(proxyServerStringIsOurs(c.server, kOurs), c.ours) << "server: " << c.server;
}

TEST(SplitProxyHostPort, SplitsHostsPortsAndBracketedAddresses) {
  struct Case {
    const char* address;
    const char* host;
    const char* port;
  } cases[] = {
      {"127.0.0.1:7897", "127.0.0.1", "7897"},
      {" LocalHost:80 ", "localhost", "80"},
      {"[::1]:7897", "::1", "7897"},
      {"[[::1]]:7897", "::1", "7897"},
      {"proxy", "proxy", ""},
      {"::1", ":", "1"},  // unbracketed v6 splits at the last colon
      {"", "", ""},
      {"[::1]", "[:", "1]"},
  };
  for (const Case& c : cases) {
    auto [host, port] = splitProxyHostPort(c.address);
    EXPECT_EQ(host, c.host) << c.address;
    EXPECT_EQ(port, c.port) << c.address;
  }
}

TEST(ProxyAddrMatchesOurs, NeedsTheExactPortTextAndALoopbackName) {
  EXPECT_TRUE(proxyAddrMatchesOurs("127.0.0.1", "7897", kOurs));
  EXPECT_TRUE(proxyAddrMatchesOurs(" LOCALHOST ", " 7897 ", kOurs));
  EXPECT_TRUE(proxyAddrMatchesOurs("::1", "7897", kOurs));
  EXPECT_FALSE(proxyAddrMatchesOurs("127.0.0.1", "07897", kOurs));
  EXPECT_FALSE(proxyAddrMatchesOurs("127.0.0.2", "7897", kOurs));
}

TEST(BypassList, IsTheFullListInOrder) {
  EXPECT_EQ(kProxyBypassList.size(), 182u);
  EXPECT_TRUE(kProxyBypassList.starts_with("localhost;127.*;192.168.*;10.*;172.16.*;"));
  EXPECT_TRUE(kProxyBypassList.ends_with(";172.31.*;<local>"));
}

TEST(KeepUserHive, DropsClassesAndBackupHives) {
  EXPECT_TRUE(keepUserHive(".DEFAULT"));
  EXPECT_TRUE(keepUserHive("S-1-5-18"));
  EXPECT_TRUE(keepUserHive("S-1-5-21-1-2-3-1000"));
  EXPECT_FALSE(keepUserHive("S-1-5-21-1-2-3-1000_Classes"));
  EXPECT_FALSE(keepUserHive("_Classes"));
  EXPECT_FALSE(keepUserHive("S-1-5-21-1-2-3-1000.bak"));
  EXPECT_FALSE(keepUserHive("x.bak.y"));
}

}  // namespace
}  // namespace helper::supervision
