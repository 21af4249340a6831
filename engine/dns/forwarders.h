#pragma once
// Questions the engine cannot answer itself, sent on to a resolver: one exchange per
// question, with one overall time-out. Each calls `done` exactly once, later, on the
// io_context's thread (never from inside Start) unless cancelled first.
//
//   local:    straight to the local network's resolvers over UDP, from a socket bound to
//             the physical interface (socket_binding.h); the resolvers are tried in
//             turn, each for an equal share of the time-out.
//   upstream: to one resolver through the proxy's UDP ASSOCIATE (RFC 1928 section 7),
//             with an association of its own.
//
// The query must already carry the exchange's own id: only an answer with that id, from
// the resolver asked, is accepted (others are ignored, as a spoofed answer would be).
#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/header/ip_address.h"

namespace vexatun {

struct ProxyTarget;

class DnsExchange {
 public:
  // The answer, or nullopt and why there is none.
  using Done = std::function<void(std::optional<std::vector<uint8_t>> answer, const std::string& error)>;
  virtual ~DnsExchange() = default;
  virtual void Start() = 0;
  // Ends the exchange without calling `done`; idempotent.
  virtual void Cancel() = 0;
  // The local port its question left from, when it went straight to a resolver (0
  // otherwise): a question from that port coming back into the tunnel is its own.
  virtual uint16_t local_port() const { return 0; }
};

std::shared_ptr<DnsExchange> MakeLocalExchange(asio::io_context& io, std::vector<Endpoint> resolvers,
                                               uint32_t interface_index, std::vector<uint8_t> query,
                                               std::chrono::milliseconds timeout, DnsExchange::Done done);

std::shared_ptr<DnsExchange> MakeUpstreamExchange(asio::io_context& io, const ProxyTarget& proxy, Endpoint upstream,
                                                  std::vector<uint8_t> query, std::chrono::milliseconds timeout,
                                                  DnsExchange::Done done);

}  // namespace vexatun
