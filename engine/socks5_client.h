#pragma once
// Runs a SOCKS5 handshake (greeting, optional RFC 1929 authentication, one request) on
// a connected socket, asynchronously on the socket's executor. The handshake's buffers
// live only until the handler runs.
#include <asio/ip/tcp.hpp>
#include <functional>
#include <string>

#include "engine/socks5.h"

namespace vexatun {

struct ProxyTarget;

// `done` receives an empty error and the bound endpoint, or an error text.
using HandshakeDone = std::function<void(const std::string& error, const SocksReply& reply)>;

void AsyncSocks5Handshake(asio::ip::tcp::socket& socket, const ProxyTarget& proxy, uint8_t command,
                          const Endpoint& destination, HandshakeDone done);

}  // namespace vexatun
