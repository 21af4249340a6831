#pragma once
// A DNS question for the upstream resolver, relayed through the proxy's UDP ASSOCIATE
// (RFC 1928 section 7) with an association of its own: what the engine's DNS service
// does with question types it does not answer itself (DnsServiceConfig::forward_upstream).
// See dns/exchange.h for what every exchange promises.
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/dns/exchange.h"
#include "engine/header/ip_address.h"
#include "engine/socks5/proxy_target.h"

namespace vexatun {

std::shared_ptr<DnsExchange> MakeUpstreamExchange(asio::io_context& io, const ProxyTarget& proxy, Endpoint upstream,
                                                  std::vector<uint8_t> query, std::chrono::milliseconds timeout,
                                                  DnsExchange::Done done);

}  // namespace vexatun
