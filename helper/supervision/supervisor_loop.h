#pragma once
// The supervisor loop: every 500 ms it looks at the core's port and drives the system
// proxy and, in tunnel mode, the tunnel session from what it sees.
//
// Owned by the service's wiring (one per process) or by a test. stateMu guards the
// tunnel flags and the signals and is held through each tick except while the tunnel's
// routes go in or out. A stop that gave up waiting for a tick may run its clean-up while
// that tick installs routes; the tick looks at its stop signal whenever it takes the
// lock back and removes routes it installed after the stop, so no routes stay behind
// that nobody records.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "helper/time/clock.h"
#include "helper/time/direct_path_gate.h"
#include "helper/time/one_shot.h"
#include "helper/supervision/settled_flag.h"
#include "helper/supervision/supervisor_seams.h"
#include "helper/tunnel/lifecycle/tunnel_session.h"

namespace vexa::helper::supervision {

using tunnel::TunnelSession;

struct SupervisorDeps {
  PortWatch* port = nullptr;
  ProxySync* proxy = nullptr;
  TunnelSession* tunnel = nullptr;
  Clock* clock = nullptr;
  // Reads the data directory (port, port file owner, flags); called once per tick, and
  // the tick's every decision uses that one reading.
  std::function<runtime_files::DataDirReading()> read_data_dir;
  // Told when the tunnel's routes go in and out (the clock synchronisation sends only
  // while they are out); null: nobody to tell.
  DirectPathGate* direct_path = nullptr;
};

class Supervisor {
 public:
  static constexpr std::chrono::milliseconds kTickPeriod{500};
  static constexpr std::chrono::seconds kStopWait{2};
  static constexpr std::chrono::seconds kReadyWait{5};
  static constexpr std::chrono::seconds kWaitLogThrottle{30};
  // How long a change of "isTunMode" or "disabledTunDns" must hold before it counts.
  static constexpr std::chrono::seconds kFlagSettle{3};

  explicit Supervisor(SupervisorDeps deps);
  ~Supervisor();  // joins every loop thread; callers stop the loop first

  void StartProxySupervisor();
  void StopProxySupervisor();

  // One tick of the loop, given the loop's stop signal. Public for tests.
  void Tick(const OneShot& stop);

  struct State {
    bool engineActive;
    bool routesActive;
    bool running;  // a loop's signals are present
  };
  State state();

 private:
  void monitorSocks5Port(std::shared_ptr<OneShot> stop, std::shared_ptr<OneShot> done);
  // Entered with the lock held; returns with it released.
  void stopActiveTUNSession(std::unique_lock<std::mutex>& lock);
  void maybeLogPhysicalNetworkWait();
  void ReapLoopThreads();
  // The tunnel's routes (or what of them went in) are gone: the direct path is free.
  void ReleaseDirectPath();

  SupervisorDeps deps_;
  std::mutex stateMu_;
  bool engineActive_ = false;                                 // under stateMu_
  bool routesActive_ = false;                                 // under stateMu_
  std::shared_ptr<OneShot> monitorStopCh_;                    // under stateMu_
  std::shared_ptr<OneShot> monitorDoneCh_;                    // under stateMu_
  std::optional<Clock::time_point> lastPhysicalNetworkWarn_;  // loop thread only
  SettledFlag tun_mode_{kFlagSettle};                         // loop thread only
  SettledFlag tun_dns_disabled_{kFlagSettle};                 // loop thread only
  bool direct_path_held_ = false;  // under stateMu_: routing began, the session is not down yet
  struct LoopThread {
    std::thread thread;
    std::shared_ptr<OneShot> done;
  };
  std::mutex thread_mu_;
  // The current loop and any earlier one whose stop wait ran out while it was still in
  // a long tick; they use this object, so all are joined before it goes.
  std::vector<LoopThread> loops_;  // under thread_mu_
};

}  // namespace vexa::helper::supervision
