#pragma once
// What the supervisor asks of the tunnel: the physical-network test, the engine's
// set-up, readiness and teardown, the clean-up of foreign default routes and the
// tunnel's own default routes. One object per service process; every call is made on
// the supervisor's thread (set-up, readiness and teardown with the supervisor's state
// lock held, route installation and removal without it).
//
// The real one is SystemTunnel (system_tunnel.h); the supervisor's wiring picks it, or
// a tunnel-less stand-in in builds without the engine (helper/supervision/
// tunnel_session_factory.cpp).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "helper/time/one_shot.h"

namespace vexa::helper::tunnel {

class TunnelSession {
 public:
  virtual ~TunnelSession() = default;

  // True when a physical (non-tunnel) network with a default route is present.
  virtual bool physicalNetworkAvailable() = 0;
  // Creates the adapter and starts the engine towards the core's proxy on 127.0.0.1 at
  // `proxy_port` (the tick's reading). A failure has been logged, with its cause, where it
  // happened; the error returned carries the same text. Ends early, with nothing
  // running, once `stop` (the loop's stop signal) is set.
  virtual vexa::Status setupTUNEngine(uint16_t proxy_port, const OneShot& stop) = 0;
  // True when the adapter already is up and configured well enough to route through.
  virtual bool tunAcceptableReady() = 0;
  // Waits up to `timeout` for the adapter to become ready; false at once on `stop`.
  virtual bool waitTunReady(std::chrono::milliseconds timeout, const OneShot& stop) = 0;
  // Why the engine that setupTUNEngine started stopped on its own (its adapter or
  // device went away); nullopt while it runs.
  virtual std::optional<vexa::Error> EngineFailure() = 0;
  // Stops the engine and closes the adapter; safe when nothing runs.
  virtual void teardownTUNEngine() = 0;
  // Removes default routes that other tunnel products left behind.
  virtual void cleanForeignDefaultRoutes() = 0;
  // Installs / removes the tunnel's default routes (0.0.0.0/0 and ::/0). With DNS in the
  // tunnel, the mapping ranges are routed too, and the adapter's DNS servers and the
  // block of other name lookups stand exactly while the routes do: they go in after the
  // routes and out before them.
  virtual vexa::Status applyWindowsSplitRoutes() = 0;
  virtual vexa::Status removeWindowsSplitRoutes() = 0;
  // The name of the tunnel adapter, for log lines.
  virtual std::string DeviceName() = 0;
  // Whether the tunnel handles DNS (no "disabledTunDns"), told at every tick in tunnel
  // mode before any other call. True when a running engine was started with the other
  // setting and must be restarted. While one runs with DNS and its routes are in, the
  // parts of the DNS guard that could not be applied yet are tried again, and a change
  // of the physical network's resolvers reaches the engine. Sessions without DNS
  // handling ignore it.
  virtual bool SyncTunnelDns(bool wanted) { return (void)wanted, false; }
};

}  // namespace vexa::helper::tunnel
