#pragma once
// One run of the engine's stack as the engine assembles it: the stack over the device,
// its TCP and UDP flows carried through the proxy (ProxyRelays), and with DNS on the DNS
// service in front of its flow tables, relaying the question types it does not answer
// through the proxy too. The engine's owner thread holds one per run; tests build it on
// theirs.
#include <asio/io_context.hpp>
#include <memory>
#include <optional>

#include "engine/dns/service.h"
#include "engine/link/packet_device.h"
#include "engine/relay/proxy_relays.h"
#include "engine/stack/stack.h"
#include "engine/stack/stats.h"

namespace vexa::engine {

class TunnelStack {
 public:
  // `stack` without flow factories (they are the relays'); `dns` without its upstream
  // forwarder (it is the relays' too).
  TunnelStack(asio::io_context& io, PacketDevice& device, StackConfig stack, const RelaySettings& relays,
              std::optional<DnsServiceConfig> dns, EngineStats& stats);
  TunnelStack(const TunnelStack&) = delete;
  TunnelStack& operator=(const TunnelStack&) = delete;

  void Start() { stack_->Start(); }
  // Closes every flow and the relays' association for DNS, and stops the device;
  // idempotent.
  void Stop();

  Stack& stack() { return *stack_; }
  // The DNS service; null without DNS.
  DnsService* dns() { return dns_; }

 private:
  ProxyRelays relays_;  // outlives the stack, whose TCP relays live in its pool
  std::unique_ptr<Stack> stack_;
  DnsService* dns_ = nullptr;  // owned by the stack
};

}  // namespace vexa::engine
