#include "helper/supervision/supervisor_loop.h"

#include "common/thread_name.h"
#include "helper/logging/log.h"

namespace vexa::helper::supervision {

Supervisor::Supervisor(SupervisorDeps deps) : deps_(std::move(deps)) {}

Supervisor::~Supervisor() {
  std::lock_guard lock(thread_mu_);
  for (LoopThread& loop : loops_) loop.thread.join();
}

void Supervisor::ReapLoopThreads() {
  // A loop whose stop wait ran out may still be finishing a long tick: it stays listed
  // and is joined later rather than blocking the caller now.
  std::erase_if(loops_, [](LoopThread& loop) {
    if (!loop.done->IsSet()) return false;
    loop.thread.join();
    return true;
  });
}

void Supervisor::StartProxySupervisor() {
  deps_.port->clearForeignSocks5Listeners(deps_.read_data_dir());
  auto stop = std::make_shared<OneShot>();
  auto done = std::make_shared<OneShot>();
  {
    std::lock_guard lock(stateMu_);
    deps_.proxy->SetProxyActive(false);
    monitorStopCh_ = stop;
    monitorDoneCh_ = done;
  }
  std::lock_guard lock(thread_mu_);
  ReapLoopThreads();
  loops_.push_back(LoopThread{std::thread([this, stop, done] {
                                vexa::NameCurrentThread("supervisor-loop");
                                monitorSocks5Port(stop, done);
                              }),
                              done});
}

void Supervisor::monitorSocks5Port(std::shared_ptr<OneShot> stop, std::shared_ptr<OneShot> done) {
  struct SetDone {
    OneShot& done;
    ~SetDone() { done.Set(); }
  } set_done{*done};
  Clock& clock = *deps_.clock;
  auto next = clock.Now() + kTickPeriod;
  for (;;) {
    const auto now = clock.Now();
    if (deps_.clock->WaitFor(*stop, next > now ? next - now : Clock::duration::zero())) return;
    Tick(*stop);
    // Ticks that fell due meanwhile are not queued: at most one follows at once.
    next += kTickPeriod;
    const auto after = clock.Now();
    if (next < after) next = after;
  }
}

void Supervisor::Tick(const OneShot& stop) {
  runtime_files::DataDirReading reading = deps_.read_data_dir();
  const auto now = deps_.clock->Now();
  reading.is_tun_mode = tun_mode_.Settle(reading.is_tun_mode, now);
  reading.tun_dns_disabled = tun_dns_disabled_.Settle(reading.tun_dns_disabled, now);
  const bool port_up = deps_.port->socks5PortOwnedByProduct(reading);
  if (!port_up) deps_.port->clearForeignSocks5Listeners(reading);
  const bool want_tun = port_up && reading.is_tun_mode;

  std::unique_lock lock(stateMu_);
  // A stop that gave up waiting may already have cleaned up: bring nothing up again.
  if (stop.IsSet()) return;
  deps_.proxy->syncSystemProxy(port_up, reading);

  TunnelSession& tunnel = *deps_.tunnel;
  if (want_tun) {
    // The engine takes its DNS setting at start: a switch of "disabledTunDns" restarts it.
    if (tunnel.SyncTunnelDns(!reading.tun_dns_disabled) && engineActive_) {
      Logf("%sTUN DNS handling switched %s, restarting engine", kTunnelTag, reading.tun_dns_disabled ? "off" : "on");
      stopActiveTUNSession(lock);
      return;
    }
    if (engineActive_) {
      // A routed session is otherwise never looked at again: without this, traffic
      // would go into routes through a device that no longer exists.
      if (auto failure = tunnel.EngineFailure()) {
        Logf("%sTUN %s engine stopped: %s; removing routes, restarting engine", kTunnelTag, tunnel.DeviceName().c_str(),
             failure->message.c_str());
        stopActiveTUNSession(lock);
        return;
      }
    }
    if (tunnel.physicalNetworkAvailable()) {
      if (!engineActive_) {
        // A failed set-up has logged its cause where it happened; the next tick tries again.
        if (vexa::Status setup = tunnel.setupTUNEngine(static_cast<uint16_t>(reading.port), stop); !setup) return;
        engineActive_ = true;
        if (stop.IsSet()) return;  // the stop's clean-up, waiting for the lock, takes it down
      }
      if (routesActive_) return;
      if (tunnel.tunAcceptableReady() || tunnel.waitTunReady(kReadyWait, stop)) {
        tunnel.cleanForeignDefaultRoutes();
        direct_path_held_ = true;
        lock.unlock();
        if (deps_.direct_path) deps_.direct_path->BeginTunnelRouting();
        vexa::Status applied = tunnel.applyWindowsSplitRoutes();
        lock.lock();
        if (stop.IsSet()) {
          // The stop may have run its clean-up while the routes went in; it saw none.
          // Remove them here, under the lock, so the stop's teardown cannot overtake.
          if (applied) {
            vexa::Status removed = tunnel.removeWindowsSplitRoutes();
            if (!removed) Logf("%sremove split routes failed: %s", kTunnelTag, removed.error().message.c_str());
          }
          direct_path_held_ = true;  // the stop's clean-up may have released it before it was taken
          ReleaseDirectPath();
          return;
        }
        if (!applied)
          Logf("%sapply split routes failed: %s", kTunnelTag, applied.error().message.c_str());
        else
          routesActive_ = true;
        return;
      }
      if (stop.IsSet()) return;  // the wait ended for the stop, whose clean-up follows
      Logf("%sTUN %s lost readiness, restarting engine", kTunnelTag, tunnel.DeviceName().c_str());
      tunnel.teardownTUNEngine();
      engineActive_ = false;
      ReleaseDirectPath();
      return;
    }
    if (!engineActive_ && !routesActive_) {
      maybeLogPhysicalNetworkWait();
      return;
    }
  }
  stopActiveTUNSession(lock);
}

void Supervisor::stopActiveTUNSession(std::unique_lock<std::mutex>& lock) {
  const bool had_routes = routesActive_;
  lock.unlock();
  if (had_routes) {
    vexa::Status removed = deps_.tunnel->removeWindowsSplitRoutes();
    if (!removed) Logf("%sremove split routes failed: %s", kTunnelTag, removed.error().message.c_str());
  }
  lock.lock();
  routesActive_ = false;
  if (engineActive_) {
    deps_.tunnel->teardownTUNEngine();
    engineActive_ = false;
  }
  ReleaseDirectPath();
  lock.unlock();
}

void Supervisor::ReleaseDirectPath() {
  if (!direct_path_held_) return;
  direct_path_held_ = false;
  if (deps_.direct_path) deps_.direct_path->EndTunnelRouting();
}

void Supervisor::maybeLogPhysicalNetworkWait() {
  const auto now = deps_.clock->Now();
  if (lastPhysicalNetworkWarn_ && now - *lastPhysicalNetworkWarn_ < kWaitLogThrottle) return;
  lastPhysicalNetworkWarn_ = now;
  Logf("%sphysical network unavailable, deferring TUN startup", kTunnelTag);
}

void Supervisor::StopProxySupervisor() {
  std::shared_ptr<OneShot> stop, done;
  {
    std::lock_guard lock(stateMu_);
    stop = std::move(monitorStopCh_);
    done = std::move(monitorDoneCh_);
    monitorStopCh_.reset();
    monitorDoneCh_.reset();
  }
  if (stop && !stop->IsSet()) stop->Set();
  if (done) deps_.clock->WaitFor(*done, kStopWait);
  {
    std::lock_guard lock(stateMu_);
    if (routesActive_) {
      (void)deps_.tunnel->removeWindowsSplitRoutes();
      routesActive_ = false;
    }
    if (engineActive_) {
      deps_.tunnel->teardownTUNEngine();
      engineActive_ = false;
    }
    ReleaseDirectPath();
    deps_.proxy->SetProxyActive(false);
  }
  deps_.proxy->ClearAllProxies(deps_.read_data_dir());
}

Supervisor::State Supervisor::state() {
  std::lock_guard lock(stateMu_);
  return State{engineActive_, routesActive_, monitorStopCh_ != nullptr};
}

}  // namespace vexa::helper::supervision
