#pragma once
// Traffic that a service of the engine answers itself, offered to it before the stack's
// flow tables see it (the engine's DNS service, dns/service.h): every UDP datagram, every
// new TCP connection, and every segment of a connection the stack does not know. Owned
// by the Stack (Stack::SetInterceptor); stack thread only.
#include <cstdint>
#include <span>

#include "engine/header/ip_address.h"
#include "engine/header/packet.h"

namespace vexa::engine {

class FlowInterceptor {
 public:
  virtual ~FlowInterceptor() = default;

  // A datagram from `client` to `server`: left to the client endpoint's flow, left to a
  // flow of its own for this client endpoint and destination (see udp_flow.h), taken
  // (answered, or dropped), or refused (the client hears that the port is unreachable).
  enum class UdpVerdict { kPass, kPassOwnFlow, kTaken, kRefuse };
  virtual UdpVerdict OnUdp(const Endpoint& client, const Endpoint& server, std::span<const uint8_t> data) = 0;

  enum class TcpVerdict { kPass, kTaken, kReset };
  // A new connection (its SYN): taken, refused with a reset, or left to the stack.
  virtual TcpVerdict OnTcpSyn(const FlowKey& key, const TcpSegment& syn) = 0;
  // A segment of a connection the stack does not know: true when the interceptor took it.
  virtual bool OnTcpSegment(const FlowKey& key, const TcpSegment& seg) = 0;

  // Ends whatever the interceptor holds; idempotent.
  virtual void Stop() = 0;
};

}  // namespace vexa::engine
