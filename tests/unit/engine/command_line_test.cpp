// vexatun's option texts into typed engine settings.
#include "engine/tool/command_line.h"

#include <gtest/gtest.h>

namespace vexa::engine {
namespace {

TEST(CommandLine, ByteSizes) {
  EXPECT_EQ(*ParseByteSize("1m"), 1u << 20);
  EXPECT_EQ(*ParseByteSize("2M"), 2u << 20);
  EXPECT_EQ(*ParseByteSize(" 64k "), 64u << 10);
  EXPECT_EQ(*ParseByteSize("4096"), 4096u);
  for (const char* bad : {"", "m", "1x", "-1", "1.5m", "9999999999"}) EXPECT_FALSE(ParseByteSize(bad).ok()) << bad;
}

// The URL's address and port become the endpoint; a user name, and only a user name,
// brings credentials. Invalid URLs say so (the URL grammar itself: Socks5.ProxyUrls).
TEST(CommandLine, ProxyUrls) {
  struct Case {
    const char* url;
    const char* endpoint;  // nullptr: refused
    const char* user = nullptr;
    const char* pass = "";
  } cases[] = {
      {"socks5://127.0.0.1:7897", "127.0.0.1:7897"},
      {"socks5://[::1]:1080", "[::1]:1080"},
      {"socks5://u%40x:p%3Aw@10.0.0.2:1080/", "10.0.0.2:1080", "u@x", "p:w"},
      {"socks5://user@10.0.0.1:1", "10.0.0.1:1", "user", ""},
      {"socks5://127.0.0.1", nullptr},
      {"http://127.0.0.1:80", nullptr},
  };
  for (const auto& c : cases) {
    auto target = ResolveProxyUrl(c.url);
    if (!c.endpoint) {
      ASSERT_FALSE(target.ok()) << c.url;
      EXPECT_NE(target.error().message.find(c.url), std::string::npos) << target.error().message;
      continue;
    }
    ASSERT_TRUE(target) << c.url << ": " << target.error().message;
    EXPECT_EQ(target->endpoint.ToString(), c.endpoint);
    ASSERT_EQ(target->credentials.has_value(), c.user != nullptr) << c.url;
    if (c.user) {
      EXPECT_EQ(target->credentials->username, c.user);
      EXPECT_EQ(target->credentials->password, c.pass);
    }
  }
}

}  // namespace
}  // namespace vexa::engine
