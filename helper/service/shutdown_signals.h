#pragma once
// Requests to end the process, as one fan-out: every subscriber sees every request.
// On Windows these are console control events, named like the signals they stand for:
// Ctrl+C and Ctrl+Break "interrupt", closing the console "hangup", log-off and shut-down
// "terminated". On Linux they are SIGINT, SIGTERM and SIGHUP.
#include <functional>
#include <memory>
#include <string>

namespace vexa::helper {

// A subscription with a queue of capacity one: a request that arrives while one waits
// unread is dropped. Unsubscribes when destroyed.
class ShutdownSignalQueue {
 public:
  virtual ~ShutdownSignalQueue() = default;
  // Blocks until a request arrives and returns the signal's name.
  virtual std::string Wait() = 0;
};

std::unique_ptr<ShutdownSignalQueue> SubscribeShutdownSignals();

// For tests and for the console mode: delivers a request as if the system had sent it.
void RaiseShutdownSignal(const std::string& name);

}  // namespace vexa::helper
