#pragma once
// What the stack keeps for each UDP client endpoint: whatever carries its datagrams on,
// to any destination. The engine's flows are UdpAssociations (a SOCKS5 UDP ASSOCIATE
// each, relay/). A flow reaches the stack only through UdpFlowHost. Owned by the Stack,
// whose timer heap runs the flow's deadline and whose table keeps the flows in order
// of use; stack thread only.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>

#include "engine/base/clock.h"
#include "engine/header/ip_address.h"

namespace vexatun {

class UdpFlow {
 public:
  explicit UdpFlow(const Endpoint& client) : client_(client) {}
  virtual ~UdpFlow() = default;
  UdpFlow(const UdpFlow&) = delete;
  UdpFlow& operator=(const UdpFlow&) = delete;

  const Endpoint& client() const { return client_; }
  // Starts whatever carries the datagrams on; may end the flow at once.
  virtual void Begin() = 0;
  // A datagram from the client to `destination`.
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
  Endpoint client_;
};

// What a UDP flow may ask of the stack that owns it.
class UdpFlowHost {
 public:
  virtual ~UdpFlowHost() = default;
  virtual TimePoint Now() const = 0;
  // Sends a datagram to the client `to`, from `from`.
  virtual void WriteUdpToClient(const Endpoint& from, const Endpoint& to, std::span<const uint8_t> data) = 0;
  // The flow carried traffic: it is the last one a full table gives up.
  virtual void UdpUsed(UdpFlow& flow) = 0;
  // The flow's deadline may have moved earlier.
  virtual void UdpDeadlineChanged(UdpFlow& flow) = 0;
  // The flow is done: the stack forgets it and frees it once nothing points at it.
  virtual void Retire(UdpFlow* flow) = 0;
};

// Makes the flow for a client endpoint's first datagram; null refuses it (the datagram
// is dropped and counted as DropReason::kUdpRefused).
using UdpFlowFactory = std::function<std::unique_ptr<UdpFlow>(UdpFlowHost& host, const Endpoint& client)>;

}  // namespace vexatun
