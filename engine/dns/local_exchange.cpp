/*
 * Sends DNS questions from the engine itself to the local network's resolvers, from sockets pinned
 * to one interface. Two helpers build the resolver address, adding the interface as scope for
 * link-local IPv6, and open a socket bound to that interface. LocalExchange tries its resolvers in
 * turn over one UDP socket. LocalTcpExchange connects to one resolver over TCP and hands the
 * connected stream to AskOverStream from DnsExchangeBase. Both arm the overall timer first and end
 * through Finish.
 */
#include "engine/dns/local_exchange.h"

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "engine/platform/asio_address.h"
#include "engine/platform/socket_binding.h"

namespace vexa::engine {
namespace {

// Where a question to `r` goes: a link-local resolver is only reachable through the
// interface it sits on.
template <class Protocol>
asio::ip::basic_endpoint<Protocol> ResolverEndpoint(const Endpoint& r, uint32_t interface_index) {
  auto to = ToAsio<Protocol>(r);
  // The fe80::/10 test checks the first byte and the top two bits of the second; with interface
  // index 0 the address stays as converted.
  if (r.addr.v6 && r.addr.bytes[0] == 0xfe && (r.addr.bytes[1] & 0xc0) == 0x80 && interface_index)
    to = {asio::ip::address_v6(to.address().to_v6().to_bytes(), interface_index), r.port};
  return to;
}

// Opens `socket` for `to`, pinned to the interface when there is one.
template <class Socket, class Endpoint_>
asio::error_code OpenBound(Socket& socket, const Endpoint_& to, bool v6, uint32_t interface_index) {
  asio::error_code ec;
  socket.open(to.protocol(), ec);
  if (!ec && interface_index) {
    // The platform binding error becomes an asio error so callers handle one error type; with
    // index 0 the socket is opened but not bound.
    if (auto s = BindSocketToInterface(NativeSocket(socket.native_handle()), v6, interface_index); !s)
      ec = asio::error_code(int(s.error().code), asio::system_category());
  }
  return ec;
}

class LocalExchange final : public DnsExchangeBase {
 public:
  LocalExchange(asio::io_context& io, std::vector<Endpoint> resolvers, uint32_t interface_index,
                std::vector<uint8_t> query, std::chrono::milliseconds timeout, Done done)
      : DnsExchangeBase(io, std::move(query), timeout, std::move(done)),
        resolvers_(std::move(resolvers)),
        interface_(interface_index),
        socket_(io) {}

  uint16_t local_port() const override {
    asio::error_code ec;
    auto local = socket_.local_endpoint(ec);
    return ec ? 0 : local.port();
  }

  void Start() override {
    if (resolvers_.empty()) {
      Finish(std::nullopt, "no local resolver configured");
      return;
    }
    ArmOverall();
    TryNext();
  }

 private:
  void CloseSockets() override {
    asio::error_code ignored;
    socket_.close(ignored);
    if (attempt_timer_) attempt_timer_->cancel();
  }

  void TryNext() {
    if (finished_) return;
    if (next_ >= resolvers_.size()) return Finish(std::nullopt, last_error_.empty() ? "no answer" : last_error_);
    const Endpoint& r = resolvers_[next_++];
    asio::error_code ec;
    // The previous resolver's pending receive completes with an error and is ignored, since
    // attempt_ changes below.
    socket_.close(ec);
    auto to = ResolverEndpoint<asio::ip::udp>(r, interface_);
    ec = OpenBound(socket_, to, r.addr.v6, interface_);
    if (!ec) socket_.connect(to, ec);
    if (!ec) socket_.send(asio::buffer(query_), 0, ec);
    // A failure moves on at once, so later resolvers get a larger share of the time left before
    // the overall timer.
    if (ec) {
      last_error_ = r.ToString() + ": " + ec.message();
      return TryNext();
    }
    // Tags this try's timer and receive handlers, so handlers from an abandoned try return without
    // acting.
    ++attempt_;
    // An equal share of the time-out each; the last one has what is left.
    auto share = timeout_ / int(resolvers_.size());
    auto self = std::static_pointer_cast<LocalExchange>(shared_from_this());
    if (next_ < resolvers_.size()) {
      attempt_timer_ = std::make_unique<asio::steady_timer>(io_, share);
      attempt_timer_->async_wait([self, attempt = attempt_](const asio::error_code& e) {
        if (!e && !self->finished_ && self->attempt_ == attempt) {
          self->last_error_ = "no answer";
          self->TryNext();
        }
      });
    }
    Receive(r);
  }

  void Receive(const Endpoint& r) {
    auto self = std::static_pointer_cast<LocalExchange>(shared_from_this());
    socket_.async_receive(asio::buffer(buffer_), [self, r, attempt = attempt_](const asio::error_code& ec, size_t n) {
      if (self->finished_ || self->attempt_ != attempt) return;
      if (ec) {
        if (ec == asio::error::operation_aborted) return;
        self->last_error_ = r.ToString() + ": " + ec.message();
        return self->TryNext();
      }
      std::span<const uint8_t> reply(self->buffer_.data(), n);
      // A reply with another id or without the QR bit is skipped, and the receive is armed again
      // in the same attempt.
      if (!AnswersQuery(reply, self->query_)) return self->Receive(r);
      self->Finish(std::vector<uint8_t>(reply.begin(), reply.end()), "");
    });
  }

  std::vector<Endpoint> resolvers_;
  uint32_t interface_;
  asio::ip::udp::socket socket_;
  std::unique_ptr<asio::steady_timer> attempt_timer_;
  size_t next_ = 0;
  uint32_t attempt_ = 0;
  std::string last_error_;
};

class LocalTcpExchange final : public DnsExchangeBase {
 public:
  LocalTcpExchange(asio::io_context& io, Endpoint resolver, uint32_t interface_index, std::vector<uint8_t> query,
                   std::chrono::milliseconds timeout, Done done)
      : DnsExchangeBase(io, std::move(query), timeout, std::move(done)),
        resolver_(resolver),
        interface_(interface_index),
        socket_(io) {}

  void Start() override {
    // Armed before connecting so a resolver that never accepts still ends the exchange; an open or
    // bind failure calls Finish from Start, which still delivers `done` later.
    ArmOverall();
    auto to = ResolverEndpoint<asio::ip::tcp>(resolver_, interface_);
    if (auto ec = OpenBound(socket_, to, resolver_.addr.v6, interface_))
      return Finish(std::nullopt, resolver_.ToString() + ": " + ec.message());
    auto self = std::static_pointer_cast<LocalTcpExchange>(shared_from_this());
    socket_.async_connect(to, [self](const asio::error_code& ec) {
      if (self->finished_) return;
      // A connect aborted by Cancel returns above on finished_; only a connected socket reaches
      // AskOverStream.
      if (ec) return self->Finish(std::nullopt, self->resolver_.ToString() + " over TCP: " + ec.message());
      self->AskOverStream(self->socket_);
    });
  }

 private:
  void CloseSockets() override {
    asio::error_code ignored;
    socket_.close(ignored);
  }

  Endpoint resolver_;
  uint32_t interface_;
  asio::ip::tcp::socket socket_;
};

}  // namespace

std::shared_ptr<DnsExchange> MakeLocalExchange(asio::io_context& io, std::vector<Endpoint> resolvers,
                                               uint32_t interface_index, std::vector<uint8_t> query,
                                               std::chrono::milliseconds timeout, DnsExchange::Done done) {
  return std::make_shared<LocalExchange>(io, std::move(resolvers), interface_index, std::move(query), timeout,
                                         std::move(done));
}

// Takes one resolver, not a list, so there is no per-resolver share: the whole time-out covers
// connecting and answering.
std::shared_ptr<DnsExchange> MakeLocalTcpExchange(asio::io_context& io, Endpoint resolver, uint32_t interface_index,
                                                  std::vector<uint8_t> query, std::chrono::milliseconds timeout,
                                                  DnsExchange::Done done) {
  return std::make_shared<LocalTcpExchange>(io, resolver, interface_index, std::move(query), timeout, std::move(done));
}

}  // namespace vexa::engine
