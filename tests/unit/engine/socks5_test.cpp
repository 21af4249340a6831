#include "engine/socks5/protocol.h"

#include <gtest/gtest.h>

namespace vexa::engine {
namespace {

TEST(Socks5, ProxyUrls) {
  struct Case {
    const char* url;
    bool ok;
    const char* host = "";
    uint16_t port = 0;
    const char* user = "";
    const char* pass = "";
  };
  for (const Case& c : std::initializer_list<Case>{
           {"socks5://127.0.0.1:7897", true, "127.0.0.1", 7897, "", ""},
           {"socks5://u%40x:p%3Aw@localhost:1080/", true, "localhost", 1080, "u@x", "p:w"},
           {"socks5://[::1]:1080", true, "::1", 1080, "", ""},
           {"socks5://user@10.0.0.1:1", true, "10.0.0.1", 1, "user", ""},
           {"http://127.0.0.1:80", false},
           {"socks5://127.0.0.1", false},
           {"socks5://127.0.0.1:0", false},
           {"socks5://127.0.0.1:65536", false},
           {"socks5://:80", false},
           {"socks5://[::1]80", false},
           {"socks5://%zz:p@h:1", false},
       }) {
    auto r = ParseProxyUrl(c.url);
    ASSERT_EQ(r.ok(), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->username, c.user);
    EXPECT_EQ(r->password, c.pass);
  }
}

TEST(Socks5, RequestAndRepliesForBothFamilies) {
  Endpoint v4{*IpAddress::Parse("10.77.0.1"), 443};
  EXPECT_EQ(EncodeRequest(kSocksConnect, v4), (std::vector<uint8_t>{5, 1, 0, 1, 10, 77, 0, 1, 1, 187}));
  std::vector<uint8_t> reply{5, 0, 0, 4, 0xfd, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1f, 0x90};
  SocksReply r;
  for (size_t n = 0; n < reply.size(); ++n) EXPECT_EQ(ParseReply({reply.data(), n}, r), 0) << n;
  ASSERT_EQ(ParseReply(reply, r), int(reply.size()));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.bound.ToString(), "[fd77::1]:8080");
  std::vector<uint8_t> domain{5, 5, 0, 3, 3, 'a', 'b', 'c', 0, 80};
  ASSERT_EQ(ParseReply(domain, r), int(domain.size()));
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(ReplyCodeText(r.code), "connection refused");
  EXPECT_EQ(ParseReply(std::vector<uint8_t>{4, 0, 0, 1}, r), -1);
  EXPECT_EQ(ParseReply(std::vector<uint8_t>{5, 0, 0, 9}, r), -1);
}

TEST(Socks5, UdpHeaderRoundTripAndRefusals) {
  Endpoint dst{*IpAddress::Parse("fd77::1"), 53};
  std::vector<uint8_t> d(UdpHeaderSize(dst) + 3);
  WriteUdpHeader(d.data(), dst);
  d[d.size() - 3] = 'x';
  Endpoint from;
  std::span<const uint8_t> payload;
  ASSERT_TRUE(ParseUdpDatagram(d, from, payload));
  EXPECT_EQ(from, dst);
  EXPECT_EQ(payload.size(), 3u);
  auto frag = d;
  frag[2] = 1;
  EXPECT_FALSE(ParseUdpDatagram(frag, from, payload));
  EXPECT_FALSE(ParseUdpDatagram({d.data(), 8}, from, payload));
}

}  // namespace
}  // namespace vexa::engine
