#include "engine/socks5/client.h"

#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <thread>

namespace vexa::engine {
namespace {

// A scripted SOCKS5 server on loopback: answers the greeting, reads the request, then
// writes the pieces given, one write each (whether the client reads them together or
// apart, the outcome must be the same).
struct ScriptedProxy {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread thread;

  void Run(std::vector<std::vector<uint8_t>> pieces) {
    thread = std::thread([this, pieces = std::move(pieces)] {
      asio::ip::tcp::socket s(io);
      acceptor.accept(s);
      uint8_t greeting[3], request[10];
      asio::read(s, asio::buffer(greeting));
      asio::write(s, asio::buffer(std::vector<uint8_t>{5, 0}));
      asio::read(s, asio::buffer(request));
      for (const auto& p : pieces) asio::write(s, asio::buffer(p));
      asio::error_code ec;
      uint8_t b;
      s.read_some(asio::buffer(&b, 1), ec);  // until the client closes
    });
  }
  ~ScriptedProxy() {
    if (thread.joinable()) thread.join();
  }
};

struct Outcome {
  std::string error;
  std::vector<uint8_t> early;
};

Outcome Handshake(std::vector<std::vector<uint8_t>> pieces) {
  ScriptedProxy proxy;
  proxy.Run(std::move(pieces));
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect(proxy.acceptor.local_endpoint());
  Outcome out;
  bool done = false;
  AsyncSocks5Handshake(socket, std::nullopt, kSocksConnect, {*IpAddress::Parse("10.77.0.1"), 22},
                       [&](const std::string& error, const SocksReply&, std::span<const uint8_t> early) {
                         out.error = error;
                         out.early.assign(early.begin(), early.end());
                         done = true;
                       });
  io.run();
  EXPECT_TRUE(done);
  socket.close();
  return out;
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::vector<uint8_t> Join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A destination that speaks first: its banner often shares a read with the reply.
TEST(Socks5Handshake, BytesAfterTheReplyBelongToTheConnection) {
  const std::vector<uint8_t> ok4{5, 0, 0, 1, 10, 77, 0, 1, 0, 22};
  const std::vector<uint8_t> ok6{5, 0, 0, 4, 0xfd, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 22};
  const auto banner = Bytes("SSH-2.0-OpenSSH_9.2\r\n");
  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> pieces;
    std::string error;
    std::vector<uint8_t> early;
  };
  for (const Case& c : std::vector<Case>{
           {"reply alone", {ok4}, "", {}},
           {"reply and banner in one write", {Join(ok4, banner)}, "", banner},
           {"IPv6 reply and banner in one write", {Join(ok6, banner)}, "", banner},
           {"reply cut short, its end and the banner together",
            {{ok4.begin(), ok4.begin() + 6}, Join({ok4.begin() + 6, ok4.end()}, banner)},
            "",
            banner},
           {"refusal followed by bytes",
            {Join({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}, banner)},
            "socks5: connection refused",
            {}},
       }) {
    Outcome o = Handshake(c.pieces);
    EXPECT_EQ(o.error, c.error) << c.what;
    EXPECT_EQ(o.early, c.early) << c.what;
  }
}

}  // namespace
}  // namespace vexa::engine
