#pragma once
// Runs a SOCKS5 handshake (greeting, optional RFC 1929 authentication, one request) on
// a connected socket, asynchronously on the socket's executor. The handshake's buffers
// live only until the handler runs.
#include <asio/ip/tcp.hpp>
#include <functional>
#include <span>
#include <string>

#include "engine/socks5.h"

namespace vexatun {

struct ProxyTarget;

// `done` receives an empty error, the bound endpoint and the bytes that came after the
// reply in the same read (a destination that speaks first: they belong to the
// connection, in order, ahead of anything read later), or an error text.
using HandshakeDone = std::function<void(const std::string& error, const SocksReply& reply,
                                         std::span<const uint8_t> early)>;

void AsyncSocks5Handshake(asio::ip::tcp::socket& socket, const ProxyTarget& proxy, uint8_t command,
                          const Endpoint& destination, HandshakeDone done);

}  // namespace vexatun
