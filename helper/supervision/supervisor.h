#pragma once
// The service's proxy supervisor: one loop that wakes every 500 ms, looks at the core's
// SOCKS5 port and keeps every profile's system proxy and, in tunnel mode, the tunnel
// session in step with it.
//
// Called by the service's start and stop callbacks (the service manager's thread).

namespace vexa::helper::supervision {

// Evicts a foreign listener from the core's port, resets the proxy state and starts the
// loop on a thread of its own. Returns at once. A second call while a loop runs stops
// nothing and starts a second loop only after StopProxySupervisor.
void StartProxySupervisor();

// Ends the loop (waiting at most 2 s for it), removes the tunnel's routes, stops the
// engine and switches the proxy of every profile off. Safe to call twice and without a
// preceding start.
void StopProxySupervisor();

}  // namespace vexa::helper::supervision
