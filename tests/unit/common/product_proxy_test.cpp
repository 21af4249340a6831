// The rule both programs use to recognise the product's own proxy in a "ProxyServer"
// text: the forms the host writes, the forms the service accepts, and the port compared
// as a whole number.
#include "common/product_proxy.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

TEST(IsProductProxyServer, RecognisesTheProductsFormsAndNothingElse) {
  struct Case {
    const char* server;
    int port;
    bool ours;
  } cases[] = {
      {"127.0.0.1:7897", 7897, true},
      {"LOCALHOST:7897", 7897, true},
      {"localhost:7897", 7897, true},
      {"[::1]:7897", 7897, true},
      {"  127.0.0.1:7897\t", 7897, true},
      {"http://127.0.0.1:7897", 7897, true},
      {"socks5://localhost:7897/", 7897, true},
      // The port is a whole number: never a prefix of the text's port, never zero-padded.
      {"127.0.0.1:7890", 789, false},
      {"127.0.0.1:78970", 7897, false},
      {"127.0.0.1:17897", 7897, false},
      {"127.0.0.1:07897", 7897, false},
      {"127.0.0.1:7898", 7897, false},
      {"127.0.0.1:7897", 97, false},
      {"127.0.0.1:7897x", 7897, false},
      {"10.0.0.1:7897", 7897, false},
      {"[::2]:7897", 7897, false},
      {"proxy.corp.example:3128", 7897, false},
      {"my127.0.0.1:7897", 7897, false},
      {"a127.0.0.1:7897 localhost:7897", 7897, false},
      {":7897", 7897, false},
      {"7897", 7897, false},
      {"", 7897, false},
      {"   ", 7897, false},
      {"127.0.0.1:0", 0, false},
      {"127.0.0.1:-1", -1, false},
      // WinINet's per-protocol form: every entry ours, at least one.
      {"http=127.0.0.1:7897;https=127.0.0.1:7897", 7897, true},
      {"HTTP=127.0.0.1:7897;HTTPS=[::1]:7897", 7897, true},
      {"socks=localhost:7897", 7897, true},
      {"http=127.0.0.1:7897;garbage;;", 7897, true},  // an entry without "=" is ignored
      {"http=127.0.0.1:7897;https=10.0.0.1:8080", 7897, false},
      {"http=127.0.0.1:7890", 789, false},
      {"http=;https=", 7897, false},  // no entry names an address
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsProductProxyServer(c.server, c.port), c.ours) << "server \"" << c.server << "\", port " << c.port;
}

TEST(IsProductProxyServer, TakesThePortAsItsExactDecimalText) {
  EXPECT_TRUE(IsProductProxyServer("127.0.0.1:7897", "7897"));
  EXPECT_FALSE(IsProductProxyServer("127.0.0.1:7897", "07897"));
  EXPECT_FALSE(IsProductProxyServer("127.0.0.1:", ""));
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
    auto [host, port] = SplitProxyHostPort(c.address);
    EXPECT_EQ(host, c.host) << c.address;
    EXPECT_EQ(port, c.port) << c.address;
  }
}

TEST(IsProductProxyAddress, NeedsTheExactPortTextAndALoopbackName) {
  EXPECT_TRUE(IsProductProxyAddress("127.0.0.1", "7897", "7897"));
  EXPECT_TRUE(IsProductProxyAddress(" LOCALHOST ", " 7897 ", "7897"));
  EXPECT_TRUE(IsProductProxyAddress("::1", "7897", "7897"));
  EXPECT_FALSE(IsProductProxyAddress("127.0.0.1", "07897", "7897"));
  EXPECT_FALSE(IsProductProxyAddress("127.0.0.2", "7897", "7897"));
}

}  // namespace
}  // namespace vexa
