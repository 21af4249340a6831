#pragma once
// What the stack keeps for each UDP client endpoint: whatever carries its datagrams on,
// to any destination, and for each pair of a client endpoint and a destination that
// needs a flow of its own (the FlowInterceptor says which: the engine's DNS service
// for the addresses of its name mapping, whose replies must come from the address the
// client sent to even when two names share a port). The engine's flows are
// UdpAssociations (a SOCKS5 UDP ASSOCIATE each, relay/). A flow reaches the stack only
// through UdpFlowHost. Owned by the Stack, whose timer heap runs the flow's deadline
// and whose table keeps the flows in order of use; stack thread only.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>

#include "engine/base/clock.h"
#include "engine/header/ip_address.h"

namespace vexa::engine {

class UdpFlow {
 public:
  // `peer`: the one destination of a flow of its own; unspecified (Endpoint{}) for the
  // flow of the client endpoint, which carries datagrams to any destination.
  explicit UdpFlow(const Endpoint& client, const Endpoint& peer = {}) : key_{client, peer} {}
  virtual ~UdpFlow() = default;
  UdpFlow(const UdpFlow&) = delete;
  UdpFlow& operator=(const UdpFlow&) = delete;

  const Endpoint& client() const { return key_.client; }
  const Endpoint& peer() const { return key_.server; }
  // The flow's key in the stack's table: the client and its peer.
  const FlowKey& key() const { return key_; }
  // Starts whatever carries the datagrams on; may end the flow at once.
  virtual void Begin() = 0;
  // A datagram from the client to `destination` (the peer, for a flow of its own).
  virtual void Send(const Endpoint& destination, std::span<const uint8_t> data) = 0;
  // Ends the flow; it retires itself (UdpFlowHost::Retire). Idempotent.
  virtual void Close() = 0;

  // For the stack's timer heap (DeadlineHeap): when the flow ends unless more traffic
  // comes, nullopt once it is closed; OnTimer ends it once that time has passed.
  virtual std::optional<TimePoint> Deadline() const = 0;
  virtual void OnTimer(TimePoint now) = 0;
  size_t deadline_slot = SIZE_MAX;
  // The stack's place for it in its least-recently-used order.
  std::list<UdpFlow*>::iterator lru_position;

 private:
  FlowKey key_;
};

// What a UDP flow may ask of the stack that owns it.
class UdpFlowHost {
 public:
  virtual ~UdpFlowHost() = default;
  virtual TimePoint Now() const = 0;
  // Sends a datagram to the client `to`, from `from` (in fragments when it is larger
  // than the device's MTU).
  virtual void WriteUdpToClient(const Endpoint& from, const Endpoint& to, std::span<const uint8_t> data) = 0;
  // Tells the client that its datagram `data` to `destination` could not be carried: an
  // ICMP port unreachable, so that its socket fails at once instead of waiting.
  virtual void UdpUnreachable(const Endpoint& client, const Endpoint& destination, std::span<const uint8_t> data) = 0;
  // The flow carried traffic: it is the last one a full table gives up.
  virtual void UdpUsed(UdpFlow& flow) = 0;
  // The flow's deadline may have moved earlier.
  virtual void UdpDeadlineChanged(UdpFlow& flow) = 0;
  // The flow is done: the stack forgets it and frees it once nothing points at it.
  virtual void Retire(UdpFlow* flow) = 0;
};

// Makes the flow for a client endpoint's first datagram (with `peer` unspecified), or for
// its first datagram to a destination that gets a flow of its own (`peer`); null refuses
// it (the datagram is dropped, counted as DropReason::kUdpRefused, and the client told
// by UdpUnreachable).
using UdpFlowFactory =
    std::function<std::unique_ptr<UdpFlow>(UdpFlowHost& host, const Endpoint& client, const Endpoint& peer)>;

}  // namespace vexa::engine
