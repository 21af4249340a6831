#pragma once
// Runs a SOCKS5 handshake (greeting, optional RFC 1929 authentication, one request) on
// a connected socket, asynchronously on the socket's executor. The handshake's buffers
// live only until the handler runs.
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "engine/socks5/protocol.h"
#include "engine/socks5/proxy_target.h"

namespace vexa::engine {

// `done` receives an empty error, the bound endpoint and the bytes that came after the
// reply in the same read (a destination that speaks first: they belong to the
// connection, in order, ahead of anything read later), or an error text.
using HandshakeDone =
    std::function<void(const std::string& error, const SocksReply& reply, std::span<const uint8_t> early)>;

// The proxy is offered `credentials` when there are any, else no authentication.
// With a `host`, the request names it (address type 3) and `destination`'s port; the
// address of `destination` is then not sent. An owner that may close and free `socket`
// mid-handshake passes `socket_alive` (false from then on): no later step touches the
// socket or calls `done`.
void AsyncSocks5Handshake(asio::ip::tcp::socket& socket, const std::optional<ProxyCredentials>& credentials,
                          uint8_t command, const Endpoint& destination, HandshakeDone done, std::string_view host = {},
                          std::shared_ptr<const bool> socket_alive = {});

// Where the datagrams of an association go, from the proxy's answer to UDP ASSOCIATE:
// an unspecified bound address means "the address you reached me at".
Endpoint UdpRelayEndpoint(const SocksReply& reply, const asio::ip::tcp::endpoint& proxy);

// Opens `udp` for datagrams to `relay`, bound to the local address of the association's
// `control` connection (the proxy expects them from there).
asio::error_code OpenUdpRelaySocket(asio::ip::udp::socket& udp, const asio::ip::tcp::socket& control,
                                    const asio::ip::udp::endpoint& relay);

}  // namespace vexa::engine
