#pragma once
// A local SOCKS5 proxy server (RFC 1928): no authentication, CONNECT to IPv4, IPv6 and
// domain-name destinations, UDP ASSOCIATE. BIND is answered "command not supported".
// Malformed input gets the protocol's error reply (where one exists) and a closed socket.
//
// Owner: whoever calls Start. The server runs on one I/O thread of its own; Stop (or the
// destructor) closes the listener and every session and joins that thread. Portable:
// serves from the Windows development core and natively from the dev_socks5 tool.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"

namespace vexa::devcore {

struct ServerOptions {
  std::string listen_address = "127.0.0.1";
  uint16_t port = 0;                    // 0 picks a free port
  std::optional<std::string> bind_out;  // local address for outgoing connections
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(30)};
  // Names answered without the system resolver (name -> address text), for tests whose
  // namespaces have no resolver of their own.
  std::map<std::string, std::string> hosts;
  // Called on the server's thread with each CONNECT destination ("connect host:port") and
  // each relayed datagram's ("udp host:port"), the host as the client named it.
  std::function<void(const std::string&)> on_request;
};

class Server {
 public:
  // Binds and starts serving; the error names the address on failure.
  [[nodiscard]] static Result<std::unique_ptr<Server>> Start(const ServerOptions& options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const;
  // Closes the listener and all sessions; safe to call twice.
  void Stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexa::devcore
