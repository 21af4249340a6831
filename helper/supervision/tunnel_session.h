#pragma once
// What the supervisor asks of the tunnel: the physical-network test, the engine's
// set-up, readiness and teardown, the clean-up of foreign default routes and the
// tunnel's own default routes. One object per service process; every call is made on
// the supervisor's thread (set-up, readiness and teardown with the supervisor's state
// lock held, route installation and removal without it).
//
// The object in use comes from MakeTunnelSession() (tunnel_session_factory.cpp), the one
// place where the real tunnel is wired in. Without it, NoTunnelSession answers.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"

namespace helper::supervision {

class TunnelSession {
 public:
  virtual ~TunnelSession() = default;

  // True when a physical (non-tunnel) network with a default route is present.
  virtual bool physicalNetworkAvailable() = 0;
  // Creates the adapter and starts the engine towards the core's proxy at `listenAddr`
  // ("127.0.0.1:<port>", the tick's reading); logs its own failures.
  virtual vexa::Status setupTUNEngine(const std::string& listenAddr) = 0;
  // True when the adapter already is up and configured well enough to route through.
  virtual bool tunAcceptableReady() = 0;
  // Waits up to `timeout` for the adapter to become ready.
  virtual bool waitTunReady(std::chrono::milliseconds timeout) = 0;
  // Why the engine that setupTUNEngine started stopped on its own (its adapter or
  // device went away); nullopt while it runs.
  virtual std::optional<vexa::Error> engineFailure() = 0;
  // Stops the engine and closes the adapter; safe when nothing runs.
  virtual void teardownTUNEngine() = 0;
  // Removes default routes that other tunnel products left behind.
  virtual void cleanForeignDefaultRoutes() = 0;
  // Installs / removes the tunnel's default routes (0.0.0.0/0 and ::/0).
  virtual vexa::Status applyWindowsSplitRoutes() = 0;
  virtual vexa::Status removeWindowsSplitRoutes() = 0;
  // The name of the tunnel adapter, for log lines.
  virtual std::string deviceName() = 0;
};

// The tunnel of this build (see tunnel_session_factory.cpp).
std::unique_ptr<TunnelSession> MakeTunnelSession();

// A build without a tunnel: the engine set-up fails with "tunnel mode is not available in
// this build" (logged once), so tunnel mode keeps only the system proxy.
std::unique_ptr<TunnelSession> MakeNoTunnelSession();

}  // namespace helper::supervision
