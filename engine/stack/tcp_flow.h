#pragma once
// What the stack keeps for each TCP connection: the connection itself and whatever
// carries its bytes on. The engine's flows are TcpRelays (a SOCKS5 CONNECT each,
// relay/); a benchmark of the stack alone plugs in flows that end in memory. A flow
// reaches the stack only through TcpFlowHost, and its connection through the host's
// TcpOutput. Owned by the Stack; stack thread only.
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/base/clock.h"
#include "engine/tcp/connection.h"

namespace vexa::engine {

class TcpFlow : public TcpListener {
 public:
  virtual TcpConnection& conn() = 0;
  // Starts whatever answers the client's SYN (the connection's Accept or Reject).
  virtual void Begin() = 0;
  // Resets both sides (engine stop); the flow retires itself.
  virtual void Close() = 0;
  // Runs once at the end of the batch of packets in which the flow asked for it
  // (TcpFlowHost::AtBatchEnd), before the stack sends its ACKs: the place to hand on
  // what the batch brought with one write rather than one per segment.
  virtual void OnBatchEnd() {}

  bool batch_end_queued = false;  // set by the stack while the flow waits for the batch end
};

// What a TCP flow may ask of the stack that owns it. The host is also the output of
// the flow's connection (TcpConnection takes it as its TcpOutput, with tcp_config()).
class TcpFlowHost : public TcpOutput {
 public:
  virtual TimePoint Now() const = 0;
  virtual const TcpConfig& tcp_config() const = 0;
  // Calls flow.OnBatchEnd() at the end of the current batch of device packets; returns
  // false, doing nothing, outside a batch (the caller then acts at once).
  virtual bool AtBatchEnd(TcpFlow& flow) = 0;
  // Ends a round of work that no device packet started (a socket became readable or
  // writable): what it queued towards the client goes out now.
  virtual void OnBatchEnd() = 0;
  // The flow is done: the stack forgets it and frees it once nothing points at it.
  virtual void Retire(TcpFlow* flow) = 0;
};

// Makes the flow for a new connection's SYN; `isn` is the initial sequence number the
// stack chose for it.
using TcpFlowFactory =
    std::function<std::unique_ptr<TcpFlow>(TcpFlowHost& host, const FlowKey& key, const TcpSegment& syn, uint32_t isn)>;

}  // namespace vexa::engine
