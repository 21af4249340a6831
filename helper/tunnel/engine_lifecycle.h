#pragma once
// The tunnel engine's lifecycle in the service: prepares the engine configuration
// (`engineKey`), finds an adapter name that can be used (Vexa, then "Vexa 2" .. "Vexa 8"),
// probes it, starts the engine, gives the adapter its addresses and judges readiness.
// Every call is made on the supervisor's thread while it holds its state lock; only the
// probe's worker thread runs elsewhere, and it touches only its own adapter and the
// probe's result channel.
//
// The driver, the engine and the host system are seams (engine_lifecycle_seams.h), so
// the decisions here run natively against fakes and, on Linux, against TUN devices.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/error.h"
#include "helper/tunnel/adapter_names.h"
#include "helper/tunnel/engine_lifecycle_seams.h"

namespace helper::tunnel {

// "tun create timed out"
extern const char* const errTUNCreateTimeout;
inline constexpr const char* tunIPv4Mask = "255.255.255.0";

// The text of `error`, lower-cased, names a device that is in use (or refused us).
bool isTUNDeviceBusy(const vexa::Status& error);

// The lifecycle's durations; the service uses the defaults, tests shrink the probe's.
struct LifecycleTimings {
  int attempts = kTunDeviceNameAttempts;
  std::chrono::milliseconds retryPause{500};
  std::chrono::milliseconds probeTimeout{15000};
  std::chrono::milliseconds readyTimeout{5000};
  std::chrono::milliseconds readyPoll{100};
  std::chrono::milliseconds configLogInterval{2000};
  uint32_t probeRingCapacity = 0x800000;
  uint32_t mtu = 9000;
};

class EngineLifecycle {
 public:
  EngineLifecycle(TunDriver& driver, TunEngine& engine, TunHost& host, LifecycleTimings timings = {});

  bool setupTUNEngine();
  void teardownTUNEngine();
  // Why the engine that setupTUNEngine started has stopped on its own (its device is
  // gone); nullopt while it runs. The supervisor asks at every tick.
  std::optional<vexa::Error> engineFailure();

  void configureTUNDevice(int attempt);
  void configureTUNEngineKey();
  std::string engineLogLevel();
  vexa::Status probeTUNDeviceBeforeStart(const std::string& name, std::chrono::milliseconds timeout);
  void maybeConfigureWindowsTUN();
  std::pair<bool, bool> tunAddressesReady(bool configureFirst);
  bool tunAcceptableReady();
  bool waitTunReady(std::chrono::milliseconds timeout);

  const EngineKey& engineKey() const { return engineKey_; }
  const std::string& tunIPv4() const { return tunIPv4_; }
  const std::string& tunIPv6() const { return tunIPv6_; }

 private:
  TunDriver& driver_;
  TunEngine& engine_;
  TunHost& host_;
  LifecycleTimings timings_;
  EngineKey engineKey_;
  std::string tunIPv4_;
  std::string tunIPv6_;

  std::mutex winTunConfigLogMu_;  // guards winTunConfigLastLog_
  std::optional<std::chrono::steady_clock::time_point> winTunConfigLastLog_;
};

}  // namespace helper::tunnel
