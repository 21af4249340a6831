#pragma once
// A SOCKS5 server on loopback for the stack's tests, served by the test's event loop. It
// records every request (command, host name or address, port) and follows a script:
// CONNECT is answered (with bytes of the destination in the same write, if any) or never;
// UDP ASSOCIATE is refused or served by a relay socket whose datagrams the test answers.
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <array>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/header/ip_address.h"
#include "engine/socks5/protocol.h"

namespace vexa::engine::test_support {

struct LoopbackSocks5 {
  enum class Connect { kAnswer, kSilent };
  enum class Associate { kRefuse, kRelay };
  struct Request {
    uint8_t command;
    std::string host;  // the name, or the address as text
    uint16_t port;
  };
  // Datagrams that reached the relay: who sent them, and the header's destination (a
  // host name leaves its address unspecified and names it in `host`).
  struct Datagram {
    asio::ip::udp::endpoint from;
    Endpoint destination;
    std::vector<uint8_t> payload;
    std::string host;
  };

  Connect connect = Connect::kAnswer;
  Associate associate = Associate::kRelay;
  std::vector<uint8_t> banner;

  asio::io_context& io;
  asio::ip::tcp::acceptor acceptor;
  asio::ip::udp::socket relay;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> connections;
  std::vector<Request> requests;
  std::vector<Datagram> datagrams;

  explicit LoopbackSocks5(asio::io_context& io)
      : io(io),
        acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}),
        relay(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    Accept();
    Receive();
  }
  asio::ip::tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }

  // Answers a datagram as if `source` had sent `payload` back.
  void Answer(const Datagram& to, const Endpoint& source, std::span<const uint8_t> payload) {
    std::vector<uint8_t> d(UdpHeaderSize(source));
    WriteUdpHeader(d.data(), source);
    d.insert(d.end(), payload.begin(), payload.end());
    relay.send_to(asio::buffer(d), to.from);
  }

 private:
  void Accept() {
    auto s = std::make_shared<asio::ip::tcp::socket>(io);
    acceptor.async_accept(*s, [this, s](const asio::error_code& ec) {
      if (ec) return;
      connections.push_back(s);
      Serve(s);
      Accept();
    });
  }
  void Serve(std::shared_ptr<asio::ip::tcp::socket> s) {
    auto head = std::make_shared<std::array<uint8_t, 3>>();
    asio::async_read(*s, asio::buffer(*head), [this, s, head](const asio::error_code& ec, size_t) {
      if (ec) return;
      asio::write(*s, asio::buffer(std::vector<uint8_t>{5, 0}));
      ReadRequest(s, std::make_shared<std::vector<uint8_t>>());
    });
  }
  // Reads until the request is whole (its length depends on the address type).
  void ReadRequest(std::shared_ptr<asio::ip::tcp::socket> s, std::shared_ptr<std::vector<uint8_t>> got) {
    auto chunk = std::make_shared<std::array<uint8_t, 300>>();
    s->async_read_some(asio::buffer(*chunk), [this, s, got, chunk](const asio::error_code& ec, size_t n) {
      if (ec) return;
      got->insert(got->end(), chunk->begin(), chunk->begin() + n);
      const std::vector<uint8_t>& b = *got;
      if (b.size() < 5) return ReadRequest(s, got);
      size_t address = b[3] == 1 ? 4 : b[3] == 4 ? 16 : 1 + size_t(b[4]);
      if (b.size() < 4 + address + 2) return ReadRequest(s, got);
      Request r{b[1], "", uint16_t(b[4 + address] << 8 | b[5 + address])};
      if (b[3] == 3) {
        r.host.assign(b.begin() + 5, b.begin() + 5 + b[4]);
      } else {
        r.host = (b[3] == 4 ? IpAddress::V6(&b[4]) : IpAddress::V4(&b[4])).ToString();
      }
      requests.push_back(r);
      Reply(*s, r.command);
    });
  }
  void Reply(asio::ip::tcp::socket& s, uint8_t command) {
    if (command == kSocksConnect) {
      if (connect == Connect::kSilent) return;
      std::vector<uint8_t> reply{5, 0, 0, 1, 10, 77, 0, 1, 0, 80};
      reply.insert(reply.end(), banner.begin(), banner.end());
      asio::write(s, asio::buffer(reply));
    } else if (associate == Associate::kRefuse) {
      asio::write(s, asio::buffer(std::vector<uint8_t>{5, 7, 0, 1, 0, 0, 0, 0, 0, 0}));
    } else {
      uint16_t port = relay.local_endpoint().port();
      asio::write(s, asio::buffer(std::vector<uint8_t>{5, 0, 0, 1, 127, 0, 0, 1, uint8_t(port >> 8), uint8_t(port)}));
    }
  }
  void Receive() {
    auto buf = std::make_shared<std::array<uint8_t, 65536>>();
    auto from = std::make_shared<asio::ip::udp::endpoint>();
    relay.async_receive_from(asio::buffer(*buf), *from, [this, buf, from](const asio::error_code& ec, size_t n) {
      if (ec) return;
      Datagram d{*from, {}, {}, {}};
      std::span<const uint8_t> payload;
      if (ParseUdpDatagram({buf->data(), n}, d.destination, payload)) {
        d.payload.assign(payload.begin(), payload.end());
        if (n > 5 && (*buf)[3] == 3) d.host.assign(buf->begin() + 5, buf->begin() + 5 + (*buf)[4]);
        datagrams.push_back(std::move(d));
      }
      Receive();
    });
  }
};

}  // namespace vexa::engine::test_support
