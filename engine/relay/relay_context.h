#pragma once
// What the relays of one engine run share: the event loop their sockets run on, the
// proxy, the stack's clock, the counters, the DNS names that mapped destinations stand
// for (the table outlives every hold the relays take on it), a buffer for datagrams,
// and what the proxy last said to a UDP ASSOCIATE. Owned by ProxyRelays; stack thread
// only.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/base/clock.h"
#include "engine/dns/mapping.h"
#include "engine/header/ip_address.h"
#include "engine/socks5/proxy_target.h"
#include "engine/stack/stats.h"
#include "engine/udp/flow_policy.h"

namespace vexa::engine {

struct RelaySettings {
  ProxyTarget proxy;
  // How long a UDP flow lives without traffic (UdpActivity).
  std::chrono::milliseconds udp_idle_timeout{60000};
  // The time of the stack the relays serve; empty: the steady clock.
  std::function<TimePoint()> clock{};
};

class RelayContext {
 public:
  // `names`: the DNS mapping whose addresses travel to the proxy as host names; null
  // when the engine does not answer DNS.
  RelayContext(asio::io_context& io, const RelaySettings& settings, EngineStats& stats,
               std::shared_ptr<DnsMapping> names);
  RelayContext(const RelayContext&) = delete;
  RelayContext& operator=(const RelayContext&) = delete;

  asio::io_context& io() { return io_; }
  const ProxyTarget& proxy() const { return settings_.proxy; }
  // The proxy's address in the I/O library's form (converted once).
  const asio::ip::tcp::endpoint& proxy_endpoint() const { return proxy_endpoint_; }
  std::chrono::milliseconds udp_idle_timeout() const { return settings_.udp_idle_timeout; }
  EngineStats& stats() { return stats_; }
  TimePoint Now() const { return settings_.clock ? settings_.clock() : Clock::now(); }
  // The host name an address of the DNS mapping stands for, held with it for as long as
  // the caller keeps the hold (a flow's life: DnsMapping::Hold); nullopt for any other
  // address, and without DNS.
  std::optional<DnsMapping::Held> HoldName(const IpAddress& address) {
    return names_ ? names_->Acquire(address) : std::nullopt;
  }
  // Room for one datagram with its relay header, shared by every association.
  std::span<uint8_t> Scratch() { return {scratch_.data(), scratch_.size()}; }

  // A proxy that refused or failed a UDP ASSOCIATE is not asked again by every new flow
  // for a while (UdpRefusals): those flows are refused until the hold ends, or until an
  // association succeeds.
  bool UdpRefusing(TimePoint now) const { return udp_refusals_.Refusing(now); }
  void UdpAssociated() { udp_refusals_.Clear(); }
  void UdpRefused(const std::string& why, TimePoint now);

 private:
  asio::io_context& io_;
  RelaySettings settings_;
  asio::ip::tcp::endpoint proxy_endpoint_;
  EngineStats& stats_;
  std::shared_ptr<DnsMapping> names_;
  std::vector<uint8_t> scratch_;
  UdpRefusals udp_refusals_;
};

}  // namespace vexa::engine
