/*
 * Forwards one DNS question per exchange object, either over UDP straight to a list of local
 * resolvers or through a SOCKS5 proxy's UDP association to one upstream resolver. ExchangeBase
 * holds the query, a receive buffer, one overall timer and the `done` callback. Each subclass
 * opens its own sockets in Start and ends through Finish, which cancels, closes the sockets and
 * posts `done`. Every asynchronous handler captures a shared pointer to the exchange, so the
 * exchange lives until its operations complete. Each handler checks finished_ first, because a
 * closed socket or cancelled timer can still deliver a late completion.
 */
#include "engine/dns/forwarders.h"

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cstring>

#include "engine/platform/asio_address.h"
#include "engine/platform/socket_binding.h"
#include "engine/socks5/client.h"
#include "engine/socks5/protocol.h"
#include "engine/stack/stack.h"

namespace vexatun {
namespace {

// The largest UDP payload; the buffer is sized above it so that a relay datagram, whose header
// precedes the answer, still fits with a full-size answer.
constexpr size_t kMaxAnswer = 65535;

// A DNS header is 12 bytes, so shorter replies are rejected before the id bytes 0 and 1 and the
// flag byte 2 are read; the query needs only its 2-byte id.
bool Answers(std::span<const uint8_t> reply, std::span<const uint8_t> query) {
  // Same id, and the QR bit set.
  return reply.size() >= 12 && query.size() >= 2 && reply[0] == query[0] && reply[1] == query[1] && (reply[2] & 0x80);
}

// Common to both kinds: the query, the overall timer and the single call of `done`.
class ExchangeBase : public DnsExchange, public std::enable_shared_from_this<ExchangeBase> {
 public:
  ExchangeBase(asio::io_context& io, std::vector<uint8_t> query, std::chrono::milliseconds timeout, Done done)
      : io_(io), query_(std::move(query)), timeout_(timeout), done_(std::move(done)), timer_(io),
        buffer_(kMaxAnswer + 300) {}

  // finished_ makes a second call, or a call after Finish, do nothing; cancelling the timer and
  // closing the sockets make pending handlers complete with errors they then ignore.
  void Cancel() override {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    CloseSockets();
  }

 protected:
  virtual void CloseSockets() = 0;

  // A cancelled timer completes with operation_aborted, which the check on ec skips, so only a
  // real expiry ends the exchange here.
  void ArmOverall() {
    timer_.expires_after(timeout_);
    timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (!ec) self->Finish(std::nullopt, "no answer in time");
    });
  }

  // Cancel runs before posting, so every later completion sees finished_ and returns; the posted
  // call captures only the callback, answer and error, not the exchange.
  void Finish(std::optional<std::vector<uint8_t>> answer, const std::string& error) {
    if (finished_) return;
    Cancel();
    // Never from inside Start: the owner may not have recorded the exchange yet.
    asio::post(io_, [done = std::move(done_), answer = std::move(answer), error] { done(answer, error); });
  }

  asio::io_context& io_;
  std::vector<uint8_t> query_;
  std::chrono::milliseconds timeout_;
  Done done_;
  asio::steady_timer timer_;
  std::vector<uint8_t> buffer_;
  bool finished_ = false;
};

// Tries each resolver in order on one connected UDP socket, reopened per resolver; attempt_
// numbers the tries so handlers left from an abandoned try do nothing.
class LocalExchange final : public ExchangeBase {
 public:
  LocalExchange(asio::io_context& io, std::vector<Endpoint> resolvers, uint32_t interface_index,
                std::vector<uint8_t> query, std::chrono::milliseconds timeout, Done done)
      : ExchangeBase(io, std::move(query), timeout, std::move(done)), resolvers_(std::move(resolvers)),
        interface_(interface_index), socket_(io) {}

  uint16_t local_port() const override {
    asio::error_code ec;
    auto local = socket_.local_endpoint(ec);
    return ec ? 0 : local.port();
  }

  void Start() override {
    // With no resolvers Finish is called from Start, but `done` still arrives later because Finish
    // posts it.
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
    socket_.close(ec);
    // The fe80::/10 test below checks the first byte and the top two bits of the second; setting
    // the interface index as scope id lets the kernel choose the link.
    asio::ip::udp::endpoint to(ToAsio(r.addr), r.port);
    // A link-local resolver is only reachable through the interface it sits on.
    if (r.addr.v6 && r.addr.bytes[0] == 0xfe && (r.addr.bytes[1] & 0xc0) == 0x80 && interface_)
      to = asio::ip::udp::endpoint(asio::ip::address_v6(to.address().to_v6().to_bytes(), interface_), r.port);
    socket_.open(to.protocol(), ec);
    if (!ec && interface_) {
      // The platform's binding error is turned into an asio error so that open, bind, connect and
      // send share one failure path.
      if (auto s = BindSocketToInterface(NativeSocket(socket_.native_handle()), r.addr.v6, interface_); !s)
        ec = asio::error_code(int(s.error().code), asio::system_category());
    }
    if (!ec) socket_.connect(to, ec);
    if (!ec) socket_.send(asio::buffer(query_), 0, ec);
    // A failure moves straight to the next resolver without waiting, so the resolvers after it get
    // more of the overall time.
    if (ec) {
      last_error_ = r.ToString() + ": " + ec.message();
      return TryNext();
    }
    ++attempt_;
    // An equal share of the time-out each; the last one has what is left.
    auto share = timeout_ / int(resolvers_.size());
    auto self = std::static_pointer_cast<LocalExchange>(shared_from_this());
    if (next_ < resolvers_.size()) {
      // Replacing the previous timer destroys it, which cancels its pending wait.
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
      // A reply with another id or without the QR bit is skipped and the receive is armed again
      // within the same attempt.
      if (!Answers(reply, self->query_)) return self->Receive(r);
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

// Connects to the proxy over TCP, asks for a UDP association, sends the query with a relay header
// to the relay address from the reply and waits for a matching answer; control_ stays open because
// a SOCKS5 association ends when its TCP connection closes.
class UpstreamExchange final : public ExchangeBase {
 public:
  UpstreamExchange(asio::io_context& io, const ProxyTarget& proxy, Endpoint upstream, std::vector<uint8_t> query,
                   std::chrono::milliseconds timeout, Done done)
      : ExchangeBase(io, std::move(query), timeout, std::move(done)), proxy_(proxy), upstream_(upstream),
        control_(io), udp_(io) {}

  void Start() override {
    ArmOverall();
    auto self = std::static_pointer_cast<UpstreamExchange>(shared_from_this());
    control_.async_connect(proxy_.endpoint, [self](const asio::error_code& ec) {
      if (self->finished_) return;
      if (ec) return self->Finish(std::nullopt, "connect proxy: " + ec.message());
      // A default Endpoint of the proxy's address family is sent as the client address of the UDP
      // ASSOCIATE request.
      Endpoint any;
      any.addr.v6 = self->proxy_.endpoint.address().is_v6();
      AsyncSocks5Handshake(self->control_, self->proxy_, kSocksUdpAssociate, any,
                           [self](const std::string& error, const SocksReply& reply, std::span<const uint8_t>) {
                             if (self->finished_) return;
                             if (!error.empty()) return self->Finish(std::nullopt, error);
                             self->Send(UdpRelayEndpoint(reply, self->proxy_.endpoint));
                           });
    });
  }

 private:
  void CloseSockets() override {
    asio::error_code ignored;
    udp_.close(ignored);
    control_.close(ignored);
  }

  void Send(const Endpoint& relay) {
    relay_ = asio::ip::udp::endpoint(ToAsio(relay.addr), relay.port);
    asio::error_code ec = OpenUdpRelaySocket(udp_, control_, relay_);
    // The relay header naming upstream_ comes first, then the query bytes unchanged.
    std::vector<uint8_t> datagram(UdpHeaderSize(upstream_) + query_.size());
    WriteUdpHeader(datagram.data(), upstream_);
    std::memcpy(datagram.data() + UdpHeaderSize(upstream_), query_.data(), query_.size());
    if (!ec) udp_.send_to(asio::buffer(datagram), relay_, 0, ec);
    if (ec) return Finish(std::nullopt, "udp relay: " + ec.message());
    Receive();
  }

  void Receive() {
    auto self = std::static_pointer_cast<UpstreamExchange>(shared_from_this());
    udp_.async_receive_from(asio::buffer(buffer_), from_, [self](const asio::error_code& ec, size_t n) {
      if (self->finished_) return;
      if (ec) return self->Finish(std::nullopt, "udp relay: " + ec.message());
      Endpoint src;
      std::span<const uint8_t> payload;
      // Only the relay may answer, only for the resolver asked, only with our id.
      if (self->from_ == self->relay_ && ParseUdpDatagram({self->buffer_.data(), n}, src, payload) &&
          src == self->upstream_ && Answers(payload, self->query_))
        return self->Finish(std::vector<uint8_t>(payload.begin(), payload.end()), "");
      // Anything failing these checks is dropped and another receive armed; only the overall timer
      // ends an exchange that never gets a match.
      self->Receive();
    });
  }

  ProxyTarget proxy_;
  Endpoint upstream_;
  asio::ip::tcp::socket control_;
  asio::ip::udp::socket udp_;
  asio::ip::udp::endpoint relay_;
  asio::ip::udp::endpoint from_;
};

}  // namespace

// Returns the exchange unstarted; the caller records it, then calls Start.
std::shared_ptr<DnsExchange> MakeLocalExchange(asio::io_context& io, std::vector<Endpoint> resolvers,
                                               uint32_t interface_index, std::vector<uint8_t> query,
                                               std::chrono::milliseconds timeout, DnsExchange::Done done) {
  return std::make_shared<LocalExchange>(io, std::move(resolvers), interface_index, std::move(query), timeout,
                                         std::move(done));
}

std::shared_ptr<DnsExchange> MakeUpstreamExchange(asio::io_context& io, const ProxyTarget& proxy, Endpoint upstream,
                                                  std::vector<uint8_t> query, std::chrono::milliseconds timeout,
                                                  DnsExchange::Done done) {
  return std::make_shared<UpstreamExchange>(io, proxy, upstream, std::move(query), timeout, std::move(done));
}

}  // namespace vexatun
