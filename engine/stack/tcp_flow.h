#pragma once
// What the stack keeps for each TCP connection: the connection itself and whatever
// carries its bytes on. The engine's flows are TcpRelays (a SOCKS5 CONNECT each); a
// benchmark of the stack alone plugs in flows that end in memory. Owned by the Stack;
// stack thread only.
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/tcp/connection.h"

namespace vexatun {

class Stack;

class TcpFlow : public TcpListener {
 public:
  virtual TcpConnection& conn() = 0;
  // Starts whatever answers the client's SYN (the connection's Accept or Reject).
  virtual void Begin() = 0;
  // Resets both sides (engine stop); the flow retires itself.
  virtual void Close() = 0;
  // Runs once at the end of the batch of packets in which the flow asked for it
  // (Stack::AtBatchEnd), before the stack sends its ACKs: the place to hand on what
  // the batch brought with one write rather than one per segment.
  virtual void OnBatchEnd() {}

  bool batch_end_queued = false;  // set by the stack while the flow waits for the batch end
};

// Makes the flow for a new connection's SYN; `isn` is the initial sequence number the
// stack chose for it.
using TcpFlowFactory =
    std::function<std::unique_ptr<TcpFlow>(Stack& stack, const FlowKey& key, const TcpSegment& syn, uint32_t isn)>;

}  // namespace vexatun
