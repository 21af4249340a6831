/*
 * Runs the SOCKS5 proxy on a single-threaded asio io_context using C++20 coroutines. Start binds
 * the acceptor, spawns Accept and runs the io_context on a thread of its own. Accept spawns one
 * detached Session per client. Session reads the greeting and request through ReadMessage under a
 * handshake deadline, then hands the socket to Connect, which resolves, connects and pumps bytes
 * both ways, or to UdpAssociate, which relays datagrams until the control connection closes. Stop
 * posts the shutdown onto the I/O thread and joins it.
 */
#include "standins/core/socks5_server.h"

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <thread>
#include <vector>

#include "standins/core/socks5_protocol.h"

namespace vexa::devcore {

using asio::awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

// as_tuple makes each awaited operation yield (error_code, result) instead of throwing, so every
// step checks its error inline.
constexpr auto kUseAwaitable = asio::experimental::as_tuple(asio::use_awaitable);
constexpr size_t kRelayBuffer = 64 * 1024;

// Used for the BND address in replies and for UDP headers. A v4-mapped IPv6 address stays IPv6
// here, which is why TargetsToClient unmaps it first.
Address ToAddress(const asio::ip::address& ip, uint16_t port) {
  Address a;
  a.port = port;
  if (ip.is_v4()) {
    a.type = AddressType::kIPv4;
    auto b = ip.to_v4().to_bytes();
    a.ip.assign(b.begin(), b.end());
  } else {
    a.type = AddressType::kIPv6;
    auto b = ip.to_v6().to_bytes();
    a.ip.assign(b.begin(), b.end());
  }
  return a;
}

// Gives nullopt for domains and for ip vectors of the wrong length, which sends callers to name
// resolution.
std::optional<asio::ip::address> ToIp(const Address& a) {
  if (a.type == AddressType::kIPv4 && a.ip.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(a.ip.begin(), a.ip.end(), b.begin());
    return asio::ip::address_v4(b);
  }
  if (a.type == AddressType::kIPv6 && a.ip.size() == 16) {
    asio::ip::address_v6::bytes_type b;
    std::copy(a.ip.begin(), a.ip.end(), b.begin());
    return asio::ip::address_v6(b);
  }
  return std::nullopt;
}

// For example, a resolver's host_not_found becomes kHostUnreachable (4). Any unlisted error, such
// as the address_family_not_supported from a bind_out mismatch, becomes kGeneralFailure (1).
ReplyCode ReplyFor(const asio::error_code& ec) {
  if (ec == asio::error::connection_refused) return ReplyCode::kConnectionRefused;
  if (ec == asio::error::network_unreachable) return ReplyCode::kNetworkUnreachable;
  if (ec == asio::error::host_unreachable || ec == asio::error::host_not_found ||
      ec == asio::error::host_not_found_try_again || ec == asio::error::timed_out)
    return ReplyCode::kHostUnreachable;
  return ReplyCode::kGeneralFailure;
}

// Reads until `parse` reports done or bad; returns the final parse result (kNeedMore on EOF).
template <typename Parse>
awaitable<decltype(std::declval<Parse>()(std::span<const uint8_t>{}))> ReadMessage(tcp::socket& s,
                                                                                   std::vector<uint8_t>& buf,
                                                                                   Parse parse) {
  for (;;) {
    // The whole buffer is re-parsed from its start after each chunk; the parsers keep no state
    // between calls.
    auto result = parse(std::span<const uint8_t>(buf));
    if (result.status != ParseStatus::kNeedMore) co_return result;
    // A greeting is at most 257 bytes and a request at most 262, so a message still incomplete
    // past 1024 bytes is treated as bad.
    if (buf.size() > 1024) {
      result.status = ParseStatus::kBad;
      co_return result;
    }
    std::array<uint8_t, 512> chunk;
    auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), kUseAwaitable);
    // On an error, EOF, or the deadline closing the socket, the last kNeedMore result is returned,
    // and Session then ends without a reply.
    if (ec || n == 0) co_return result;
    // Bytes past the current message stay in buf. Session erases only the consumed prefix, so data
    // the client sends early survives.
    buf.insert(buf.end(), chunk.begin(), chunk.begin() + n);
  }
}

awaitable<void> Pump(tcp::socket& from, tcp::socket& to) {
  std::vector<uint8_t> buf(kRelayBuffer);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kUseAwaitable);
    if (ec || n == 0) {
      asio::error_code ignored;
      // A clean EOF only half-closes by forwarding the FIN, so the opposite Pump keeps draining.
      // Any other error closes both sockets, which fails the other Pump's pending operation so the
      // && in Connect can finish.
      if (ec == asio::error::eof) {
        to.shutdown(tcp::socket::shutdown_send, ignored);
      } else {
        from.close(ignored);
        to.close(ignored);
      }
      co_return;
    }
    auto [wec, written] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kUseAwaitable);
    if (wec) {
      asio::error_code ignored;
      from.close(ignored);
      to.close(ignored);
      co_return;
    }
  }
}

}  // namespace

struct Server::Impl {
  // The concurrency hint of 1 matches the single thread that runs this context.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  ServerOptions options;
  std::optional<asio::ip::address> bind_out;
  std::thread thread;
  // Lets Stop return immediately on a second call, including the one from the destructor.
  bool stopped = false;

  awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kUseAwaitable);
      // Stop closing the acceptor ends the loop. Any other accept error is skipped, and accepting
      // continues.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;  // e.g. too many open files: keep serving
      // Each session is detached; its coroutine frame owns the socket and lives until the session
      // returns.
      asio::co_spawn(io, Session(std::move(socket)), asio::detached);
    }
  }

  awaitable<void> Session(tcp::socket client) {
    asio::error_code ignored;
    client.set_option(tcp::no_delay(true), ignored);
    // The handshake must finish in time; a silent client is closed.
    asio::steady_timer deadline(io, options.handshake_timeout);
    // The handler touches client only when the timer really expired. Cancelling the timer, at the
    // cancel call or when an early return destroys it, delivers operation_aborted instead, so the
    // captured reference is never used after the frame is gone.
    deadline.async_wait([&client](asio::error_code ec) {
      if (!ec) {
        asio::error_code e;
        client.close(e);
      }
    });

    std::vector<uint8_t> buf;
    auto greeting = co_await ReadMessage(client, buf, ParseGreeting);
    if (greeting.status != ParseStatus::kDone) co_return;
    // Replies 05 FF and ends; the client socket closes when the frame is destroyed.
    if (!greeting.offers_no_auth) {
      std::array<uint8_t, 2> refuse{kVersion, kMethodNoneAcceptable};
      co_await asio::async_write(client, asio::buffer(refuse), kUseAwaitable);
      co_return;
    }
    std::array<uint8_t, 2> accept{kVersion, kMethodNoAuth};
    if (auto [ec, n] = co_await asio::async_write(client, asio::buffer(accept), kUseAwaitable); ec) co_return;
    // Drops the greeting so the request parse starts at the request's first byte.
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(greeting.consumed));

    auto request = co_await ReadMessage(client, buf, ParseRequest);
    // EOF or timeout mid-request ends silently. A malformed request gets the reply code the parser
    // chose, at 490.
    if (request.status == ParseStatus::kNeedMore) co_return;
    if (request.status == ParseStatus::kBad) {
      co_await Reply(client, request.error, std::nullopt);
      co_return;
    }
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(request.consumed));
    // Cancelled before client is moved away below, because the deadline handler refers to this
    // frame's client.
    deadline.cancel();

    // Compares the raw byte: BIND (2) and unknown commands get kCommandNotSupported. Bytes left in
    // buf are passed to Connect as early data and are dropped for UDP ASSOCIATE.
    switch (request.command) {
      case static_cast<uint8_t>(Command::kConnect):
        co_await Connect(std::move(client), request.address, std::move(buf));
        break;
      case static_cast<uint8_t>(Command::kUdpAssociate):
        co_await UdpAssociate(std::move(client));
        break;
      default:
        co_await Reply(client, ReplyCode::kCommandNotSupported, std::nullopt);
        break;
    }
  }

  // Any non-success code ends the session after the write, and a failed write is ignored. On
  // success the caller keeps using the socket.
  awaitable<void> Reply(tcp::socket& client, ReplyCode code, const std::optional<Address>& bound) {
    auto reply = BuildReply(code, bound);
    co_await asio::async_write(client, asio::buffer(reply), kUseAwaitable);
    if (code != ReplyCode::kSucceeded) {
      asio::error_code ignored;
      client.shutdown(tcp::socket::shutdown_both, ignored);
      client.close(ignored);
    }
  }

  // Tries a literal IP first, then options.hosts, then the system resolver. On failure it returns
  // an empty vector and sets error, which Connect turns into the reply code.
  awaitable<std::vector<tcp::endpoint>> Resolve(const Address& dest, asio::error_code& error) {
    std::vector<tcp::endpoint> endpoints;
    if (auto ip = ToIp(dest)) {
      endpoints.emplace_back(*ip, dest.port);
      co_return endpoints;
    }
    if (auto known = options.hosts.find(dest.domain); known != options.hosts.end()) {
      asio::error_code bad;
      auto ip = asio::ip::make_address(known->second, bad);
      // A hosts entry that is not an IP literal counts as host_not_found, so the client gets
      // kHostUnreachable.
      if (bad)
        error = asio::error::host_not_found;
      else
        endpoints.emplace_back(ip, dest.port);
      co_return endpoints;
    }
    tcp::resolver resolver(io);
    auto [ec, results] = co_await resolver.async_resolve(dest.domain, std::to_string(dest.port), kUseAwaitable);
    if (ec) {
      error = ec;
      co_return endpoints;
    }
    for (const auto& r : results) endpoints.push_back(r.endpoint());
    if (endpoints.empty()) error = asio::error::host_not_found;
    co_return endpoints;
  }

  void Note(const char* what, const Address& dest) {
    if (options.on_request)
      options.on_request(std::string(what) + " " + dest.HostText() + ":" + std::to_string(dest.port));
  }

  awaitable<void> Connect(tcp::socket client, Address dest, std::vector<uint8_t> early) {
    Note("connect", dest);
    asio::error_code error;
    auto endpoints = co_await Resolve(dest, error);
    tcp::socket upstream(io);
    bool connected = false;
    // Endpoints are tried in order, each on a freshly reopened socket of that endpoint's family.
    // error keeps the last failure, and that failure picks the reply code.
    for (const auto& ep : endpoints) {
      asio::error_code ec;
      upstream.close(ec);
      upstream.open(ep.protocol(), ec);
      if (!ec && bind_out) {
        // For example, an IPv4 bind_out with only IPv6 results ends in
        // address_family_not_supported, which the client sees as a general failure.
        if (bind_out->is_v4() != ep.address().is_v4()) {
          error = asio::error::address_family_not_supported;
          continue;
        }
        upstream.bind(tcp::endpoint(*bind_out, 0), ec);
      }
      if (ec) {
        error = ec;
        continue;
      }
      auto [cec] = co_await upstream.async_connect(ep, kUseAwaitable);
      if (!cec) {
        connected = true;
        break;
      }
      error = cec;
    }
    // An empty endpoint list from a failed resolution also lands here, carrying Resolve's error.
    if (!connected) {
      co_await Reply(client, ReplyFor(error), std::nullopt);
      co_return;
    }
    asio::error_code ignored;
    upstream.set_option(tcp::no_delay(true), ignored);
    auto local = upstream.local_endpoint(ignored);
    // BND.ADDR and BND.PORT report the upstream socket's local endpoint.
    co_await Reply(client, ReplyCode::kSucceeded, ToAddress(local.address(), local.port()));
    // Bytes the client sent right after its request go upstream before pumping starts, which keeps
    // their order.
    if (!early.empty()) {
      auto [wec, n] = co_await asio::async_write(upstream, asio::buffer(early), kUseAwaitable);
      if (wec) co_return;
    }
    // && waits for both directions, so the session lasts until each Pump has returned.
    co_await (Pump(client, upstream) && Pump(upstream, client));
  }

  // The request's DST address is ignored: datagrams are accepted from any port at the control
  // connection's peer IP.
  awaitable<void> UdpAssociate(tcp::socket client) {
    asio::error_code ec;
    auto peer = client.remote_endpoint(ec);
    auto control_local = client.local_endpoint(ec);
    if (ec) co_return;
    udp::socket relay(io);
    // Binding to the local address the client reached over TCP, on an ephemeral port, makes the
    // address in the reply one the client can reach.
    relay.open(control_local.address().is_v4() ? udp::v4() : udp::v6(), ec);
    if (!ec) relay.bind(udp::endpoint(control_local.address(), 0), ec);
    if (ec) {
      co_await Reply(client, ReplyCode::kGeneralFailure, std::nullopt);
      co_return;
    }
    // Each family gets its own outgoing socket. bind_out is used only for the socket of its own
    // family; the other binds to the wildcard address.
    udp::socket out4(io), out6(io);
    out4.open(udp::v4(), ec);
    if (!ec)
      out4.bind(
          udp::endpoint(bind_out && bind_out->is_v4() ? *bind_out : asio::ip::address(asio::ip::address_v4::any()), 0),
          ec);
    asio::error_code ec6;
    out6.open(udp::v6(), ec6);
    if (!ec6)
      out6.bind(
          udp::endpoint(bind_out && bind_out->is_v6() ? *bind_out : asio::ip::address(asio::ip::address_v6::any()), 0),
          ec6);
    // If the IPv6 socket cannot be set up, it is closed; IPv6 targets are then skipped, and its
    // TargetsToClient just waits.
    if (ec6) out6.close(ec6);
    auto bound = relay.local_endpoint(ec);
    co_await Reply(client, ReplyCode::kSucceeded, ToAddress(bound.address(), bound.port()));

    // Learned from accepted datagrams and shared by the loops below. Replies are dropped until it
    // is set. || ends the association as soon as one branch returns and cancels the rest.
    std::optional<udp::endpoint> client_udp;
    // The association lives as long as the control connection stays open.
    co_await (WaitClosed(client) || ClientToTargets(relay, out4, out6, peer.address(), client_udp) ||
              TargetsToClient(out4, relay, client_udp) || TargetsToClient(out6, relay, client_udp));
  }

  // Discards anything sent on the control connection and returns on EOF or error.
  awaitable<void> WaitClosed(tcp::socket& control) {
    std::array<uint8_t, 256> sink;
    for (;;) {
      auto [ec, n] = co_await control.async_read_some(asio::buffer(sink), kUseAwaitable);
      if (ec) co_return;
    }
  }

  awaitable<void> ClientToTargets(udp::socket& relay, udp::socket& out4, udp::socket& out6, asio::ip::address client_ip,
                                  std::optional<udp::endpoint>& client_udp) {
    std::vector<uint8_t> buf(kRelayBuffer);
    udp::resolver resolver(io);
    for (;;) {
      udp::endpoint sender;
      auto [ec, n] = co_await relay.async_receive_from(asio::buffer(buf), sender, kUseAwaitable);
      // operation_aborted comes from the || cancelling this branch. Other receive errors only skip
      // one datagram.
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      // Checks the client's address only, not its port.
      if (sender.address() != client_ip) continue;  // only the associated client may relay
      auto datagram = ParseUdpDatagram(std::span<const uint8_t>(buf.data(), n));
      if (!datagram) continue;
      Note("udp", datagram->address);
      // Updated on every accepted datagram, so replies follow the client's latest source port.
      client_udp = sender;
      udp::endpoint target;
      if (auto ip = ToIp(datagram->address)) {
        target = udp::endpoint(*ip, datagram->address.port);
      } else {
        // A domain is resolved for each datagram, and the first result is used. While resolving,
        // this loop receives nothing further.
        auto [rec, results] = co_await resolver.async_resolve(datagram->address.domain,
                                                              std::to_string(datagram->address.port), kUseAwaitable);
        if (rec || results.empty()) continue;
        target = results.begin()->endpoint();
      }
      // Send failures are ignored, so a datagram that cannot be sent is simply lost.
      udp::socket& out = target.address().is_v4() ? out4 : out6;
      if (!out.is_open()) continue;
      asio::error_code sec;
      out.send_to(asio::buffer(datagram->payload.data(), datagram->payload.size()), target, 0, sec);
    }
  }

  awaitable<void> TargetsToClient(udp::socket& out, udp::socket& relay, std::optional<udp::endpoint>& client_udp) {
    // Returning here would complete the || and end the whole association, so this branch waits on
    // a timer that only cancellation ends.
    if (!out.is_open()) {
      // Nothing to relay from; wait until the association is cancelled.
      asio::steady_timer forever(io, asio::steady_timer::time_point::max());
      co_await forever.async_wait(kUseAwaitable);
      co_return;
    }
    std::vector<uint8_t> buf(kRelayBuffer);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await out.async_receive_from(asio::buffer(buf), from, kUseAwaitable);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec || !client_udp) continue;
      auto header = BuildUdpHeader(
          ToAddress(from.address().is_v6() && from.address().to_v6().is_v4_mapped()
                        ? asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, from.address().to_v6()))
                        : from.address(),
                    from.port()));
      // Header and payload go out as one datagram from two buffers, without copying them together.
      std::array<asio::const_buffer, 2> parts{asio::buffer(header), asio::buffer(buf.data(), n)};
      asio::error_code sec;
      relay.send_to(parts, *client_udp, 0, sec);
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

Result<std::unique_ptr<Server>> Server::Start(const ServerOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  asio::error_code ec;
  auto address = asio::ip::make_address(options.listen_address, ec);
  if (ec) return Error{"socks5 listen address " + options.listen_address + ": " + ec.message()};
  if (options.bind_out) {
    auto out = asio::ip::make_address(*options.bind_out, ec);
    if (ec) return Error{"socks5 bind-out address " + *options.bind_out + ": " + ec.message()};
    impl->bind_out = out;
  }
  tcp::endpoint endpoint(address, options.port);
  std::string where = options.listen_address + ":" + std::to_string(options.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // A listen failure also carries the numeric system error code.
  if (ec) return Error{"socks5 listen on " + where + ": " + ec.message(), static_cast<uint32_t>(ec.value())};
  Impl* raw = impl.get();
  // Accept is spawned before run starts, so the io_context has work and run does not return at
  // once.
  asio::co_spawn(raw->io, raw->Accept(), asio::detached);
  // raw stays valid because Server owns Impl until Stop, called from the destructor at the latest,
  // has joined this thread.
  raw->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

// Reads the acceptor's actual endpoint, so with port 0 in the options it reports the port the
// system chose.
uint16_t Server::port() const {
  asio::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void Server::Stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  // Closing the acceptor and stopping the io_context run on the I/O thread itself, so they never
  // race with the coroutines. The join then waits for run to return.
  asio::post(impl_->io, [raw = impl_.get()] {
    asio::error_code ignored;
    raw->acceptor.close(ignored);
    raw->io.stop();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace vexa::devcore
