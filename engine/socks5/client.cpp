/*
 * Drives the client side of a SOCKS5 handshake as a chain of async steps on one heap-held
 * Handshake: greeting, method choice, optional username and password authentication, request,
 * reply. Each step's handler holds a shared pointer to the Handshake, so it lives until the last
 * handler returns, and each handler first checks Gone so that an owner that closed the socket is
 * never called back. The reply is read piecewise until ParseReply accepts it, and bytes past it
 * reach `done` as early data. Two helpers set up the datagram side of a UDP association.
 */
#include "engine/socks5/client.h"

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <memory>
#include <vector>

#include "engine/platform/asio_address.h"

namespace vexa::engine {
namespace {

struct Handshake : std::enable_shared_from_this<Handshake> {
  asio::ip::tcp::socket& socket;
  std::optional<ProxyCredentials> credentials;
  std::vector<uint8_t> request;
  HandshakeDone done;
  std::shared_ptr<const bool> socket_alive;  // empty: the socket outlives the handshake
  // The longest valid reply, one with a 255-byte name, is 4+1+255+2 = 262 bytes, so it fits with
  // room for early data.
  uint8_t buf[300];
  size_t have = 0;

  Handshake(asio::ip::tcp::socket& s, const std::optional<ProxyCredentials>& c, std::vector<uint8_t> req,
            HandshakeDone d, std::shared_ptr<const bool> alive)
      : socket(s), credentials(c), request(std::move(req)), done(std::move(d)), socket_alive(std::move(alive)) {}

  // A step that completed before its owner closed the socket still runs afterwards (with
  // success): it must neither touch the socket nor report to the owner.
  bool Gone() const { return socket_alive && !*socket_alive; }

  void Fail(const std::string& what) { done(what, SocksReply{}, {}); }

  void Start() {
    auto greeting = std::make_shared<std::vector<uint8_t>>(EncodeGreeting(credentials.has_value()));
    // The handler captures `greeting` so the buffer outlives the write; `request` needs no such
    // copy as it is a member of the Handshake.
    asio::async_write(socket, asio::buffer(*greeting),
                      [self = shared_from_this(), greeting](const asio::error_code& ec, size_t) {
                        if (self->Gone()) return;
                        if (ec) return self->Fail("socks5 greeting: " + ec.message());
                        self->ReadMethod();
                      });
  }

  void ReadMethod() {
    asio::async_read(socket, asio::buffer(buf, 2), [self = shared_from_this()](const asio::error_code& ec, size_t) {
      if (self->Gone()) return;
      if (ec) return self->Fail("socks5 method: " + ec.message());
      if (self->buf[0] != 5) return self->Fail("socks5 method: not a SOCKS5 server");
      // The server's choice must match what was offered: no authentication only without
      // credentials, method 2 only with them; anything else, including a refusal of all methods,
      // fails.
      if (self->buf[1] == 0 && !self->credentials) return self->SendRequest();
      if (self->buf[1] == 2 && self->credentials) return self->SendAuth();
      self->Fail("socks5 method: no acceptable authentication method");
    });
  }

  void SendAuth() {
    auto auth =
        std::make_shared<std::vector<uint8_t>>(EncodePasswordAuth(credentials->username, credentials->password));
    asio::async_write(
        socket, asio::buffer(*auth), [self = shared_from_this(), auth](const asio::error_code& ec, size_t) {
          if (self->Gone()) return;
          if (ec) return self->Fail("socks5 auth: " + ec.message());
          asio::async_read(self->socket, asio::buffer(self->buf, 2), [self](const asio::error_code& ec2, size_t) {
            if (self->Gone()) return;
            if (ec2) return self->Fail("socks5 auth: " + ec2.message());
            // Only the status byte is checked; zero means the credentials were accepted.
            if (self->buf[1] != 0) return self->Fail("socks5 auth: credentials rejected");
            self->SendRequest();
          });
        });
  }

  void SendRequest() {
    asio::async_write(socket, asio::buffer(request), [self = shared_from_this()](const asio::error_code& ec, size_t) {
      if (self->Gone()) return;
      if (ec) return self->Fail("socks5 request: " + ec.message());
      self->ReadReply();
    });
  }

  void ReadReply() {
    socket.async_read_some(asio::buffer(buf + have, sizeof buf - have),
                           [self = shared_from_this()](const asio::error_code& ec, size_t n) {
                             if (self->Gone()) return;
                             if (ec) return self->Fail("socks5 reply: " + ec.message());
                             self->have += n;
                             SocksReply reply;
                             // ParseReply returns a negative value for a malformed reply, 0 while
                             // more bytes are needed, else the reply's length, so reading resumes
                             // at `have` until the reply is whole.
                             int r = ParseReply({self->buf, self->have}, reply);
                             if (r < 0) return self->Fail("socks5 reply: malformed");
                             if (r == 0) return self->ReadReply();
                             if (reply.code != 0) return self->Fail("socks5: " + ReplyCodeText(reply.code));
                             // The early span points into `buf`, which is valid only while the
                             // handler runs.
                             self->done("", reply, {self->buf + r, self->have - size_t(r)});
                           });
  }
};

}  // namespace

void AsyncSocks5Handshake(asio::ip::tcp::socket& socket, const std::optional<ProxyCredentials>& credentials,
                          uint8_t command, const Endpoint& destination, HandshakeDone done, std::string_view host,
                          std::shared_ptr<const bool> socket_alive) {
  auto request =
      host.empty() ? EncodeRequest(command, destination) : EncodeDomainRequest(command, host, destination.port);
  // make_shared is required: the steps call shared_from_this, and the handlers' copies keep the
  // Handshake alive after this function returns.
  auto hs =
      std::make_shared<Handshake>(socket, credentials, std::move(request), std::move(done), std::move(socket_alive));
  hs->Start();
}

asio::error_code OpenUdpRelaySocket(asio::ip::udp::socket& udp, const asio::ip::tcp::socket& control,
                                    const asio::ip::udp::endpoint& relay) {
  asio::error_code ec;
  udp.open(relay.protocol(), ec);
  if (ec) return ec;
  auto local = control.local_endpoint(ec);
  // Port 0 lets the system pick a free port on the control connection's local address; a failing
  // local_endpoint leaves its error in `ec` and skips the bind.
  if (!ec) udp.bind(asio::ip::udp::endpoint(local.address(), 0), ec);
  return ec;
}

Endpoint UdpRelayEndpoint(const SocksReply& reply, const asio::ip::tcp::endpoint& proxy) {
  Endpoint relay = reply.bound;
  // Only an all-zero address in the reply's own family counts as unspecified and is replaced by
  // the proxy's address; the reply's port is kept.
  if (relay.addr == IpAddress{relay.addr.v6, {}}) relay.addr = FromAsio(proxy.address());
  return relay;
}

}  // namespace vexa::engine
