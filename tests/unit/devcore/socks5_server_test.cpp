// The development SOCKS5 server over real loopback sockets, and its wire parsers.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <thread>

#include "standins/core/socks5_protocol.h"
#include "standins/core/socks5_server.h"

namespace vexa::devcore {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using Bytes = std::vector<uint8_t>;

TEST(Socks5ProtocolTest, ParsesIncrementallyAndRejectsBadInput) {
  const Bytes greeting{5, 2, 2, 0};
  for (size_t n = 0; n < greeting.size(); ++n) {
    EXPECT_EQ(ParseGreeting(std::span(greeting.data(), n)).status, ParseStatus::kNeedMore) << n;
  }
  auto g = ParseGreeting(greeting);
  EXPECT_EQ(g.status, ParseStatus::kDone);
  EXPECT_TRUE(g.offers_no_auth);
  EXPECT_EQ(g.consumed, 4u);
  EXPECT_EQ(ParseGreeting(Bytes{4, 1, 0}).status, ParseStatus::kBad);
  EXPECT_EQ(ParseGreeting(Bytes{5, 0}).status, ParseStatus::kBad);
  EXPECT_FALSE(ParseGreeting(Bytes{5, 1, 2}).offers_no_auth);

  struct Case {
    Bytes bytes;
    ParseStatus status;
    ReplyCode error;
  };
  const Case cases[] = {
      {{5, 1, 0, 1, 127, 0, 0, 1, 0, 80}, ParseStatus::kDone, ReplyCode::kSucceeded},
      {{5, 1, 0, 3, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 1, 0}, ParseStatus::kDone, ReplyCode::kSucceeded},
      {{5, 1, 0, 1, 127, 0}, ParseStatus::kNeedMore, ReplyCode::kSucceeded},
      {{5, 1, 0, 9, 1, 2, 3, 4, 0, 80}, ParseStatus::kBad, ReplyCode::kAddressTypeNotSupported},
      {{5, 1, 1, 1, 127, 0, 0, 1, 0, 80}, ParseStatus::kBad, ReplyCode::kGeneralFailure},
      {{5, 1, 0, 3, 0, 0, 80}, ParseStatus::kBad, ReplyCode::kGeneralFailure},
      {{4, 1, 0, 1}, ParseStatus::kBad, ReplyCode::kGeneralFailure},
  };
  for (const auto& c : cases) {
    auto r = ParseRequest(c.bytes);
    EXPECT_EQ(r.status, c.status);
    if (c.status == ParseStatus::kBad) {
      EXPECT_EQ(r.error, c.error);
    }
  }
  auto domain = ParseRequest(cases[1].bytes);
  EXPECT_EQ(domain.address.HostText(), "localhost");
  EXPECT_EQ(domain.address.port, 256);

  Bytes udp{0, 0, 0, 1, 10, 0, 0, 1, 0, 53, 'h', 'i'};
  auto d = ParseUdpDatagram(udp);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->address.HostText(), "10.0.0.1");
  EXPECT_EQ(std::string(d->payload.begin(), d->payload.end()), "hi");
  udp[2] = 1;  // fragments are dropped
  EXPECT_FALSE(ParseUdpDatagram(udp));
}

// A blocking loopback client for the tests.
class Socks5ServerTest : public testing::Test {
 protected:
  void SetUp() override {
    auto server = Server::Start({});
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
    echo_.open(tcp::v4());
    echo_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    echo_.listen();
    Accept();
    echo_thread_ = std::thread([this] { echo_io_.run(); });
  }
  void TearDown() override {
    echo_io_.stop();
    if (echo_thread_.joinable()) echo_thread_.join();
  }

  // An echo server on its own I/O thread.
  void Accept() {
    echo_.async_accept([this](asio::error_code ec, tcp::socket s) {
      if (ec) return;
      auto conn =
          std::make_shared<std::pair<tcp::socket, std::array<char, 4096>>>(std::move(s), std::array<char, 4096>{});
      Echo(conn);
      Accept();
    });
  }
  static void Echo(std::shared_ptr<std::pair<tcp::socket, std::array<char, 4096>>> c) {
    c->first.async_read_some(asio::buffer(c->second), [c](asio::error_code ec, size_t n) {
      if (ec) return;
      asio::async_write(c->first, asio::buffer(c->second.data(), n), [c](asio::error_code ec2, size_t) {
        if (!ec2) Echo(c);
      });
    });
  }

  tcp::socket Dial() {
    tcp::socket s(io_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    return s;
  }
  static Bytes Exchange(tcp::socket& s, const Bytes& out, size_t reply_size) {
    asio::write(s, asio::buffer(out));
    Bytes reply(reply_size);
    asio::read(s, asio::buffer(reply));
    return reply;
  }
  static bool ClosedByPeer(tcp::socket& s) {
    char c;
    asio::error_code ec;
    s.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  uint16_t echo_port() { return echo_.local_endpoint().port(); }

  asio::io_context io_;
  asio::io_context echo_io_;
  std::unique_ptr<Server> server_;
  tcp::acceptor echo_{echo_io_};
  std::thread echo_thread_;
};

TEST_F(Socks5ServerTest, ConnectsByIPv4AndDomainAndRelays) {
  uint16_t p = echo_port();
  const Bytes requests[] = {
      {5, 1, 0, 1, 127, 0, 0, 1, uint8_t(p >> 8), uint8_t(p)},
      {5, 1, 0, 3, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', uint8_t(p >> 8), uint8_t(p)},
  };
  for (const auto& request : requests) {
    auto s = Dial();
    EXPECT_EQ(Exchange(s, {5, 1, 0}, 2), (Bytes{5, 0}));
    Bytes reply = Exchange(s, request, 10);
    EXPECT_EQ(reply[0], 5);
    EXPECT_EQ(reply[1], 0);
    EXPECT_EQ(reply[3], 1);
    std::string big(100000, 'x');
    asio::write(s, asio::buffer(big));
    std::string back(big.size(), 0);
    asio::read(s, asio::buffer(back));
    EXPECT_EQ(back, big);
  }
}

TEST_F(Socks5ServerTest, ConnectsByIPv6WhenLoopbackHasIt) {
  asio::error_code ec;
  tcp::acceptor v6(io_);
  v6.open(tcp::v6(), ec);
  if (!ec) v6.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here";
  v6.listen();
  uint16_t p = v6.local_endpoint().port();
  auto s = Dial();
  Exchange(s, {5, 1, 0}, 2);
  Bytes request{5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, uint8_t(p >> 8), uint8_t(p)};
  Bytes reply = Exchange(s, request, 22);  // bound address is IPv6 too
  EXPECT_EQ(reply[1], 0);
  EXPECT_EQ(reply[3], 4);
  tcp::socket accepted(io_);
  v6.accept(accepted);
  asio::write(s, asio::buffer("ping", 4));
  char buf[4];
  asio::read(accepted, asio::buffer(buf));
  EXPECT_EQ(std::string(buf, 4), "ping");
}

TEST_F(Socks5ServerTest, ErrorsGetTheProtocolReplyAndAClosedSocket) {
  // A closed port: connection refused.
  tcp::acceptor closed(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t dead = closed.local_endpoint().port();
  closed.close();
  struct Case {
    Bytes request;
    uint8_t code;
  };
  const Case cases[] = {
      {{5, 1, 0, 1, 127, 0, 0, 1, uint8_t(dead >> 8), uint8_t(dead)}, 5},
      {{5, 2, 0, 1, 127, 0, 0, 1, 0, 80}, 7},  // BIND
      {{5, 9, 0, 1, 127, 0, 0, 1, 0, 80}, 7},  // unknown command
      {{5, 1, 0, 7, 127, 0, 0, 1, 0, 80}, 8},  // unknown address type
      {{5, 1, 0, 3, 0, 0, 80}, 1},             // empty domain
  };
  for (const auto& c : cases) {
    auto s = Dial();
    Exchange(s, {5, 1, 0}, 2);
    Bytes reply = Exchange(s, c.request, 10);
    EXPECT_EQ(reply[0], 5);
    EXPECT_EQ(reply[1], c.code);
    EXPECT_TRUE(ClosedByPeer(s));
  }
  // No acceptable method: 0xFF and closed.
  auto s = Dial();
  EXPECT_EQ(Exchange(s, {5, 1, 2}, 2), (Bytes{5, 0xFF}));
  EXPECT_TRUE(ClosedByPeer(s));
  // Not SOCKS5 at all: closed without a reply.
  auto h = Dial();
  asio::write(h, asio::buffer("GET / HTTP/1.1\r\n\r\n", 18));
  EXPECT_TRUE(ClosedByPeer(h));
  // The server still serves.
  auto again = Dial();
  EXPECT_EQ(Exchange(again, {5, 1, 0}, 2), (Bytes{5, 0}));
}

TEST_F(Socks5ServerTest, UdpAssociateRelaysBothWays) {
  udp::socket target(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t tp = target.local_endpoint().port();
  auto control = Dial();
  Exchange(control, {5, 1, 0}, 2);
  Bytes reply = Exchange(control, {5, 3, 0, 1, 0, 0, 0, 0, 0, 0}, 10);
  ASSERT_EQ(reply[1], 0);
  udp::endpoint relay(asio::ip::address_v4(asio::ip::address_v4::bytes_type{reply[4], reply[5], reply[6], reply[7]}),
                      static_cast<uint16_t>(reply[8] << 8 | reply[9]));
  udp::socket client(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Bytes datagram{0, 0, 0, 1, 127, 0, 0, 1, uint8_t(tp >> 8), uint8_t(tp), 'h', 'e', 'y'};
  client.send_to(asio::buffer(datagram), relay);

  char buf[64];
  udp::endpoint from;
  size_t n = target.receive_from(asio::buffer(buf), from);
  EXPECT_EQ(std::string(buf, n), "hey");
  target.send_to(asio::buffer("ho", 2), from);
  n = client.receive(asio::buffer(buf));
  ASSERT_EQ(n, 12u);
  EXPECT_EQ(Bytes(buf, buf + 10), (Bytes{0, 0, 0, 1, 127, 0, 0, 1, uint8_t(tp >> 8), uint8_t(tp)}));
  EXPECT_EQ(std::string(buf + 10, 2), "ho");
}

TEST(Socks5ServerStartTest, BusyPortIsAnErrorNamingTheAddress) {
  auto first = Server::Start({});
  ASSERT_TRUE(first);
  ServerOptions same;
  same.port = (*first)->port();
  auto second = Server::Start(same);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message.find("127.0.0.1:" + std::to_string(same.port)), std::string::npos);
  (*first)->Stop();
  (*first)->Stop();                  // twice is fine
  auto third = Server::Start(same);  // the port is free again
  EXPECT_TRUE(third) << (third ? "" : third.error().message);
}

}  // namespace
}  // namespace vexa::devcore
