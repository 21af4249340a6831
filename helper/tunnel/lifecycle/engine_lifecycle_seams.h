#pragma once
// The three seams of the engine lifecycle: the tunnel driver (create and open adapters
// the way the engine does), the engine (insert, start, stop) and the host system
// (addresses, adapter configuration, interface state, profile clean-up, environment,
// log). The system's implementations are assembled in system_tunnel.cpp (the driver in
// engine_lifecycle_driver_win.cpp and engine_lifecycle_driver_linux.cpp, the host by
// TunnelNetwork); tests fake all three. Time comes from the service's Clock.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/engine.h"

namespace vexa::helper::tunnel {

// An adapter created by the driver; destroying it closes it, which removes it.
class TunAdapter {
 public:
  virtual ~TunAdapter() = default;
  // Starts a session with the given ring capacity and ends it again.
  virtual vexa::Status StartAndEndSession(uint32_t ring_capacity) = 0;
  // The adapter's interface LUID; nullopt when it cannot be read.
  virtual std::optional<uint64_t> Luid() { return std::nullopt; }
};

class TunDriver {
 public:
  virtual ~TunDriver() = default;
  // Creates an adapter exactly as the engine will (tunnel type, no fixed GUID).
  virtual vexa::Result<std::unique_ptr<TunAdapter>> CreateAdapter(const std::string& name) = 0;
  // The LUID of an existing adapter of this name (open, read, close); nullopt or 0 when none.
  virtual std::optional<uint64_t> AdapterLuid(const std::string& name) = 0;
};

// The engine, configured with its own configuration record.
class TunEngine {
 public:
  virtual ~TunEngine() = default;
  virtual void Insert(const vexa::engine::EngineConfig& config) = 0;
  virtual void Start() = 0;  // failures are the engine's to report through Failure
  virtual void Stop() = 0;
  // Why an engine that was started is not running: its start failed, or its device
  // went away. nullopt while it runs, and when none was started or it was stopped.
  virtual std::optional<vexa::Error> Failure() = 0;
};

struct InterfaceState {
  bool up = false;
  std::vector<std::string> addresses;  // textual, without prefix length
};

class TunHost {
 public:
  virtual ~TunHost() = default;
  virtual void CleanNetworkProfiles() = 0;
  // Picks free tunnel addresses and keeps them (`tunIPv4`, `tunIPv6`), where the routes
  // and the foreign-route clean-up read them too.
  virtual void PickTUNAddresses() = 0;
  // The pair of the last pick; empty before the first.
  virtual std::string tunIPv4() = 0;
  virtual std::string tunIPv6() = 0;
  virtual std::string WindowsTunDeviceName() = 0;
  // The engine's DNS settings for the pair just picked; the default leaves DNS alone.
  virtual vexa::engine::DnsSettings EngineDnsSettings() { return {}; }
  virtual vexa::Status ConfigureTUNInterface(const std::string& name, const std::string& ipv4, const std::string& mask,
                                             const std::string& ipv6, uint32_t mtu) = 0;
  // nullopt when no interface has this name.
  virtual std::optional<InterfaceState> LookupInterface(const std::string& name) = 0;
  virtual std::string Getenv(const std::string& name) = 0;
  virtual void Log(const std::string& line) = 0;  // one line, tunnel tag added by the host
  // The interface GUID of an adapter by its LUID ("" when unknown). Called from the
  // probe's worker thread too: it must not touch the host's state.
  virtual std::string InterfaceGuid(uint64_t luid) { return (void)luid, std::string(); }
  // An adapter of this interface GUID was removed: the settings the system kept for it
  // go. Called from the probe's worker thread when a timed-out probe's adapter closes.
  virtual void ForgetAdapter(const std::string& guid) { (void)guid; }
};

}  // namespace vexa::helper::tunnel
