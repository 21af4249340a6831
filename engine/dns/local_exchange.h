#pragma once
// A question for the local network's resolvers, sent by the engine itself over UDP from
// a socket bound to the physical interface (socket_binding.h), so that it leaves through
// that interface whatever the routes say; the resolvers are tried in turn, each for an
// equal share of the time-out. For an asker that came over TCP a truncated answer is
// asked again over TCP (MakeLocalTcpExchange), from a socket bound the same way. See
// exchange.h for what every exchange promises.
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/dns/exchange.h"
#include "engine/header/ip_address.h"

namespace vexa::engine {

std::shared_ptr<DnsExchange> MakeLocalExchange(asio::io_context& io, std::vector<Endpoint> resolvers,
                                               uint32_t interface_index, std::vector<uint8_t> query,
                                               std::chrono::milliseconds timeout, DnsExchange::Done done);

// One question over TCP to `resolver` (RFC 7766), from a socket bound like the above.
std::shared_ptr<DnsExchange> MakeLocalTcpExchange(asio::io_context& io, Endpoint resolver, uint32_t interface_index,
                                                  std::vector<uint8_t> query, std::chrono::milliseconds timeout,
                                                  DnsExchange::Done done);

}  // namespace vexa::engine
