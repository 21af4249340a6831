#pragma once
// Keeps the clock synchronisation's requests off the tunnel. While the tunnel's routes
// are in, every connection of the machine (the service's own included) would leave
// through the user's core, and every name would resolve to an address of the tunnel's
// mapping range; a time answer must never take that way. WinHTTP cannot be bound to an
// interface, so the two exclude each other in time instead: a request is sent only
// while no tunnel routes are in, and routes go in only once no request is under way (a
// request lasts at most its 5 s time-out).
//
// Thread-safe: the supervisor's loop and the clock synchronisation's thread share one
// per process (ProcessDirectPathGate).
#include <condition_variable>
#include <mutex>

namespace vexa::helper {

class DirectPathGate {
 public:
  // The clock synchronisation, around one request: false (send nothing) while the
  // tunnel's routes are in or going in.
  bool TryBeginDirectRequest();
  void EndDirectRequest();

  // The supervisor, before its routes go in: waits for a request under way to end.
  void BeginTunnelRouting();
  // After its routes went out again, or did not go in.
  void EndTunnelRouting();

  bool TunnelRouted() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable idle_;
  int requests_ = 0;     // under mu_
  bool routed_ = false;  // under mu_
};

// The process's gate (the service's supervisor and its clock synchronisation).
DirectPathGate& ProcessDirectPathGate();

}  // namespace vexa::helper
