#pragma once
// The tunnel engine's lifecycle in the service: prepares the engine configuration
// (`engineKey`), finds an adapter name that can be used (Vexa, then "Vexa 2" .. "Vexa 8"),
// probes it, starts the engine, gives the adapter its addresses and judges readiness.
// Every call is made on the supervisor's thread while it holds its state lock; only the
// probe's worker thread runs elsewhere, and it touches only its own adapter, the
// probe's result channel and the host's InterfaceGuid.
//
// A set-up can take minutes (eight attempts of a 15 s probe and a 5 s readiness wait):
// it looks at the service's stop signal between its steps and in every wait, and ends
// at once, leaving nothing running, when the service is stopping.
//
// The driver, the engine and the host system are seams (engine_lifecycle_seams.h), so
// the decisions here run natively against fakes and, on Linux, against TUN devices.
// The tunnel addresses belong to the host (TunnelNetwork keeps them for the routes too);
// the configuration handed to the engine is the engine's own record.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/error.h"
#include "helper/tunnel/decisions/adapter_names.h"
#include "helper/time/clock.h"
#include "helper/time/one_shot.h"
#include "helper/tunnel/lifecycle/engine_lifecycle_seams.h"

namespace vexa::helper::tunnel {

// "tun create timed out"
extern const char* const errTUNCreateTimeout;
// "tun set-up stopped: the service is stopping"
extern const char* const kErrTunSetupStopped;
inline constexpr const char* tunIPv4Mask = "255.255.255.0";

// The text of `error`, lower-cased, names a device that is in use (or refused us).
bool isTUNDeviceBusy(const vexa::Status& error);

// The lifecycle's durations; the service uses the defaults, tests shrink the probe's.
struct LifecycleTimings {
  int attempts = kTunDeviceNameAttempts;
  std::chrono::milliseconds retry_pause{500};
  std::chrono::milliseconds probe_timeout{15000};
  std::chrono::milliseconds ready_timeout{5000};
  std::chrono::milliseconds ready_poll{100};
  std::chrono::milliseconds config_log_interval{2000};
  uint32_t probe_ring_capacity = 0x800000;
  uint32_t mtu = 9000;
};

// Runs a probe's worker, which may block for as long as the driver takes to create an
// adapter. The default starts a detached thread; tests run it inline or later.
using ProbeRunner = std::function<void(std::function<void()>)>;

class EngineLifecycle {
 public:
  EngineLifecycle(TunDriver& driver, TunEngine& engine, TunHost& host, Clock& clock, LifecycleTimings timings = {},
                  ProbeRunner run_probe = {});

  // Up to eight attempts, each logged; the engine then runs with a ready adapter
  // towards the core's proxy on 127.0.0.1 at `proxy_port`. When every attempt failed,
  // the error "failed to create TUN after 8 attempts: <the last attempt's cause>" is
  // logged once and returned. A `stop` that is set ends the set-up with kErrTunSetupStopped.
  vexa::Status setupTUNEngine(uint16_t proxy_port, const OneShot& stop = NeverSet());
  void teardownTUNEngine();
  // Why the engine that setupTUNEngine started has stopped on its own (its device is
  // gone); nullopt while it runs. The supervisor asks at every tick.
  std::optional<vexa::Error> EngineFailure();

  void configureTUNDevice(int attempt);
  void configureTUNEngineKey();
  std::string engineLogLevel();
  vexa::Status probeTUNDeviceBeforeStart(const std::string& name, std::chrono::milliseconds timeout,
                                         const OneShot& stop = NeverSet());
  void maybeConfigureWindowsTUN();
  std::pair<bool, bool> tunAddressesReady(bool configure_first);
  bool tunAcceptableReady();
  // False at once when `stop` is set.
  bool waitTunReady(std::chrono::milliseconds timeout, const OneShot& stop = NeverSet());

  // A signal that is never set, for callers without a stop.
  static const OneShot& NeverSet();

  const vexa::engine::EngineConfig& engineKey() const { return engineKey_; }
  std::string tunIPv4() { return host_.tunIPv4(); }
  std::string tunIPv6() { return host_.tunIPv6(); }

 private:
  TunDriver& driver_;
  TunEngine& engine_;
  TunHost& host_;
  Clock& clock_;
  LifecycleTimings timings_;
  ProbeRunner run_probe_;
  vexa::engine::EngineConfig engineKey_;
  uint16_t proxy_port_ = 0;          // of the set-up under way
  std::string engine_adapter_guid_;  // of the running engine's adapter, while known

  std::mutex winTunConfigLogMu_;  // guards winTunConfigLastLog_
  std::optional<Clock::time_point> winTunConfigLastLog_;
};

}  // namespace vexa::helper::tunnel
