#include "helper/supervision/supervisor_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "tests/unit/supervision/fakes.h"

namespace vexa::helper::supervision {
namespace {

// The data directory as a tick reads it: tunnel mode as given, port 7897.
std::function<runtime_files::DataDirReading()> DataDir(const bool& tun_mode) {
  return [&tun_mode] {
    runtime_files::DataDirReading reading;
    reading.port = 7897;
    reading.is_tun_mode = tun_mode;
    return reading;
  };
}

using testing::FakeClock;
using testing::LogCapture;
using namespace std::chrono_literals;
using Events = std::vector<std::string>;

struct FakePort final : PortWatch {
  bool up = false;
  int evictions = 0;
  std::vector<int> asked_ports, evicted_ports;
  bool socks5PortOwnedByProduct(const runtime_files::DataDirReading& tick) override {
    asked_ports.push_back(tick.port);
    return up;
  }
  void clearForeignSocks5Listeners(const runtime_files::DataDirReading& tick) override {
    ++evictions;
    evicted_ports.push_back(tick.port);
  }
};

struct FakeProxy final : ProxySync {
  Events* events;
  bool active = false;
  std::vector<std::string> addrs;
  explicit FakeProxy(Events* e) : events(e) {}
  void syncSystemProxy(bool port_up, const runtime_files::DataDirReading& tick) override {
    events->push_back(port_up ? "sync up" : "sync down");
    addrs.push_back(tick.ListenAddr());
  }
  void SetProxyActive(bool a) override { active = a; }
  void ClearAllProxies(const runtime_files::DataDirReading&) override { events->push_back("clear proxies"); }
};

struct FakeTunnel final : TunnelSession {
  Events* events;
  bool physical = true;
  bool setup_ok = true;
  bool ready_at_once = true;
  bool ready_after_wait = true;
  bool apply_ok = true;
  std::optional<vexa::Error> failure;   // what EngineFailure reports
  std::function<void()> during_apply;   // runs inside applyWindowsSplitRoutes
  std::function<void()> during_remove;  // runs inside removeWindowsSplitRoutes
  explicit FakeTunnel(Events* e) : events(e) {}

  bool physicalNetworkAvailable() override { return physical; }
  std::vector<uint16_t> setup_ports;
  std::function<void(const OneShot&)> during_setup;  // runs inside setupTUNEngine
  vexa::Status setupTUNEngine(uint16_t proxy_port, const OneShot& stop) override {
    setup_ports.push_back(proxy_port);
    events->push_back("setup");
    if (during_setup) during_setup(stop);
    return setup_ok ? vexa::Status::Ok() : vexa::Status(vexa::Error{"create adapter: failed"});
  }
  bool tunAcceptableReady() override { return ready_at_once; }
  bool waitTunReady(std::chrono::milliseconds timeout, const OneShot&) override {
    events->push_back("wait " + std::to_string(timeout.count()));
    return ready_after_wait;
  }
  std::optional<vexa::Error> EngineFailure() override { return failure; }
  void teardownTUNEngine() override {
    events->push_back("teardown");
    failure.reset();  // a stopped engine reports nothing
  }
  void cleanForeignDefaultRoutes() override { events->push_back("clean foreign"); }
  vexa::Status applyWindowsSplitRoutes() override {
    if (during_apply) during_apply();
    events->push_back("apply");
    return apply_ok ? vexa::Status::Ok() : vexa::Status(vexa::Error{"add route: denied"});
  }
  vexa::Status removeWindowsSplitRoutes() override {
    if (during_remove) during_remove();
    events->push_back("remove");
    return vexa::Status::Ok();
  }
  std::string DeviceName() override { return "Vexa"; }
  std::vector<bool> dns_wanted;  // what each SyncTunnelDns was told
  bool dns_restart = false;      // what it answers
  bool SyncTunnelDns(bool wanted) override {
    dns_wanted.push_back(wanted);
    return dns_restart;
  }
};

struct SupervisorFixture : ::testing::Test {
  Events events;
  FakePort port;
  FakeProxy proxy{&events};
  FakeTunnel tunnel{&events};
  FakeClock clock;
  bool tun_mode = true;
  LogCapture log;
  Supervisor supervisor{SupervisorDeps{&port, &proxy, &tunnel, &clock, DataDir(tun_mode)}};
  OneShot running;  // a stop signal that is never set

  void Tick() {
    events.clear();
    supervisor.Tick(running);
  }
  std::pair<bool, bool> Flags() {
    auto s = supervisor.state();
    return {s.engineActive, s.routesActive};
  }
  void BringToRouted() {
    port.up = true;
    Tick();
    ASSERT_EQ(Flags(), std::make_pair(true, true));
  }
};

TEST_F(SupervisorFixture, IdleToRoutedRemovesForeignRoutesFirst) {
  port.up = true;
  Tick();
  EXPECT_EQ(events, (Events{"sync up", "setup", "clean foreign", "apply"}));
  EXPECT_EQ(Flags(), std::make_pair(true, true));
  EXPECT_EQ(port.evictions, 0);

  Tick();  // routed stays routed without looking at readiness again
  EXPECT_EQ(events, (Events{"sync up"}));
}

TEST_F(SupervisorFixture, TransitionTable) {
  // One case a line: its inputs, then what it does.
  // clang-format off
  struct Case {
    const char* what;
    bool start_routed, start_engine;
    bool port_up, tun, physical, setup_ok, ready_at_once, ready_after_wait, apply_ok;
    Events expected;
    bool engine, routes;
  } cases[] = {
      {"idle: ready after waiting", false, false, true, true, true, true, false, true, true,
       {"sync up", "setup", "wait 5000", "clean foreign", "apply"}, true, true},
      {"idle: route installation fails", false, false, true, true, true, true, true, true, false,
       {"sync up", "setup", "clean foreign", "apply"}, true, false},
      {"idle: never ready", false, false, true, true, true, true, false, false, true,
       {"sync up", "setup", "wait 5000", "teardown"}, false, false},
      {"idle: set-up fails", false, false, true, true, true, false, true, true, true,
       {"sync up", "setup"}, false, false},
      {"idle: no physical network", false, false, true, true, false, true, true, true, true,
       {"sync up"}, false, false},
      {"idle: tunnel mode off", false, false, true, false, true, true, true, true, true,
       {"sync up"}, false, false},
      {"engine up: ready", false, true, true, true, true, true, true, true, true,
       {"sync up", "clean foreign", "apply"}, true, true},
      {"engine up: not ready", false, true, true, true, true, true, false, false, true,
       {"sync up", "wait 5000", "teardown"}, false, false},
      {"engine up: network gone", false, true, true, true, false, true, true, true, true,
       {"sync up", "teardown"}, false, false},
      {"routed: network gone", true, true, true, true, false, true, true, true, true,
       {"sync up", "remove", "teardown"}, false, false},
      {"routed: tunnel mode off", true, true, true, false, true, true, true, true, true,
       {"sync up", "remove", "teardown"}, false, false},
      {"routed: port gone", true, true, false, true, true, true, true, true, true,
       {"sync down", "remove", "teardown"}, false, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Events setup_events;
    FakePort p;
    FakeProxy x{&setup_events};
    FakeTunnel t{&setup_events};
    bool tun = true;
    Supervisor s(SupervisorDeps{&p, &x, &t, &clock, DataDir(tun)});
    OneShot never;
    if (c.start_engine) {  // bring the session to its starting state
      p.up = true;
      t.apply_ok = c.start_routed;
      s.Tick(never);
      ASSERT_EQ(s.state().engineActive, true);
      ASSERT_EQ(s.state().routesActive, c.start_routed);
    }
    if (c.start_engine && !c.tun) {  // the flag's change holds long enough to count
      tun = false;
      s.Tick(never);
      clock.Advance(Supervisor::kFlagSettle);
    }
    Events events;
    x.events = t.events = &events;
    p.up = c.port_up;
    tun = c.tun;
    t.physical = c.physical;
    t.setup_ok = c.setup_ok;
    t.ready_at_once = c.ready_at_once;
    t.ready_after_wait = c.ready_after_wait;
    t.apply_ok = c.apply_ok;
    s.Tick(never);
    EXPECT_EQ(events, c.expected);
    EXPECT_EQ(s.state().engineActive, c.engine);
    EXPECT_EQ(s.state().routesActive, c.routes);
  }
}

TEST_F(SupervisorFixture, LostDeviceTakesTheSessionDownAndTheNextTickBringsItBack) {
  struct Case {
    const char* what;
    bool routed;
    Events down;
  } cases[] = {
      {"routed", true, {"sync up", "remove", "teardown"}},
      {"engine up, routes refused", false, {"sync up", "teardown"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Events events;
    FakePort p;
    FakeProxy x{&events};
    FakeTunnel t{&events};
    LogCapture lines;
    const bool tun = true;
    Supervisor s(SupervisorDeps{&p, &x, &t, &clock, DataDir(tun)});
    OneShot never;
    p.up = true;
    t.apply_ok = c.routed;
    s.Tick(never);
    ASSERT_TRUE(s.state().engineActive);
    ASSERT_EQ(s.state().routesActive, c.routed);

    t.failure = vexa::Error{"tun read: File descriptor in bad state"};
    t.apply_ok = true;
    events.clear();
    s.Tick(never);
    EXPECT_EQ(events, c.down);
    EXPECT_FALSE(s.state().engineActive);
    EXPECT_FALSE(s.state().routesActive);
    EXPECT_EQ(lines.Count("[vexatun] TUN Vexa engine stopped: tun read: File descriptor in bad state; "
                          "removing routes, restarting engine"),
              1);

    events.clear();
    s.Tick(never);
    EXPECT_EQ(events, (Events{"sync up", "setup", "clean foreign", "apply"}));
    EXPECT_EQ(s.state().engineActive && s.state().routesActive, true);
  }
}

// "disabledTunDns" reaches the tunnel at every tick; a session started with the other
// setting is taken down and the next tick brings it up with the new one.
TEST_F(SupervisorFixture, SwitchOfTunnelDnsRestartsARunningSession) {
  bool dns_disabled = false;
  Supervisor s(SupervisorDeps{&port, &proxy, &tunnel, &clock, [&] {
                                runtime_files::DataDirReading reading;
                                reading.port = 7897;
                                reading.is_tun_mode = true;
                                reading.tun_dns_disabled = dns_disabled;
                                return reading;
                              }});
  port.up = true;
  s.Tick(running);
  ASSERT_TRUE(s.state().routesActive);

  dns_disabled = true;
  s.Tick(running);  // the change is new: it counts once it has held
  EXPECT_TRUE(s.state().engineActive);
  clock.Advance(Supervisor::kFlagSettle);
  tunnel.dns_restart = true;  // the running engine has DNS on
  events.clear();
  s.Tick(running);
  EXPECT_EQ(events, (Events{"sync up", "remove", "teardown"}));
  EXPECT_FALSE(s.state().engineActive);
  EXPECT_EQ(log.Count("[vexatun] TUN DNS handling switched off, restarting engine"), 1);

  tunnel.dns_restart = false;  // nothing runs: no restart to ask for
  events.clear();
  s.Tick(running);
  EXPECT_EQ(events, (Events{"sync up", "setup", "clean foreign", "apply"}));
  EXPECT_EQ(tunnel.dns_wanted, (std::vector<bool>{true, true, false, false}));

  // Outside tunnel mode the tunnel is not asked.
  port.up = false;
  s.Tick(running);
  EXPECT_EQ(tunnel.dns_wanted.size(), 4u);
}

// A flag file flipped at every tick (a user toggling, a program misbehaving) restarts
// nothing: a change of "isTunMode" or "disabledTunDns" counts once it has held for
// kFlagSettle, and a flip back before that cancels it.
TEST_F(SupervisorFixture, FlappingFlagsTakeEffectOnlyOnceAChangeHolds) {
  bool dns_disabled = false;
  Supervisor s(SupervisorDeps{&port, &proxy, &tunnel, &clock, [&] {
                                runtime_files::DataDirReading reading;
                                reading.port = 7897;
                                reading.is_tun_mode = tun_mode;
                                reading.tun_dns_disabled = dns_disabled;
                                return reading;
                              }});
  port.up = true;
  s.Tick(running);
  ASSERT_TRUE(s.state().routesActive);
  events.clear();
  for (int i = 0; i < 40; ++i) {  // 20 s of flipping at every 500 ms tick
    tun_mode = i % 2 == 0 ? false : true;
    dns_disabled = i % 4 < 2;
    s.Tick(running);
    clock.Advance(Supervisor::kTickPeriod);
  }
  EXPECT_EQ(std::count(events.begin(), events.end(), "teardown"), 0) << "the session was restarted";
  EXPECT_EQ(std::count(events.begin(), events.end(), "setup"), 0);
  EXPECT_TRUE(s.state().routesActive);
  EXPECT_EQ(std::count(tunnel.dns_wanted.begin(), tunnel.dns_wanted.end(), false), 0)
      << "the tunnel was told a DNS setting that never held";

  // A change that holds takes the session down once, after kFlagSettle.
  tun_mode = false;
  events.clear();
  for (auto waited = Clock::duration::zero(); waited < Supervisor::kFlagSettle; waited += Supervisor::kTickPeriod) {
    s.Tick(running);
    EXPECT_TRUE(s.state().routesActive);
    clock.Advance(Supervisor::kTickPeriod);
  }
  s.Tick(running);
  EXPECT_FALSE(s.state().routesActive);
  EXPECT_EQ(std::count(events.begin(), events.end(), "teardown"), 1);
}

// The clock synchronisation sends its request only while the tunnel's routes are out:
// the supervisor says when they go in, and when the session that had them is down.
TEST_F(SupervisorFixture, TheDirectPathIsClosedExactlyWhileTheTunnelIsRouted) {
  DirectPathGate gate;
  Supervisor s(SupervisorDeps{&port, &proxy, &tunnel, &clock, DataDir(tun_mode), &gate});
  port.up = true;
  bool routed_during_apply = false;
  tunnel.during_apply = [&] { routed_during_apply = gate.TunnelRouted(); };
  s.Tick(running);
  ASSERT_TRUE(s.state().routesActive);
  EXPECT_TRUE(routed_during_apply) << "routes went in while a time request could be sent";
  EXPECT_TRUE(gate.TunnelRouted());
  port.up = false;
  s.Tick(running);
  EXPECT_FALSE(gate.TunnelRouted());

  // Refused routes may have gone in partly: closed until the session is down.
  port.up = true;
  tunnel.apply_ok = false;
  s.Tick(running);
  EXPECT_TRUE(gate.TunnelRouted());
  s.StopProxySupervisor();
  EXPECT_FALSE(gate.TunnelRouted());
}

// The port file may change at any moment: one tick reads the data directory once, and
// its ownership check, its eviction, the proxy values and the engine all use that port.
TEST(SupervisorReading, OneTickUsesOneReadingOfTheDataDirectory) {
  Events events;
  FakePort port;
  FakeProxy proxy{&events};
  FakeTunnel tunnel{&events};
  FakeClock clock;
  int reads = 0;
  auto read_data_dir = [&] {
    runtime_files::DataDirReading reading;
    reading.port = 8000 + ++reads;  // a different port at every read
    reading.is_tun_mode = true;
    return reading;
  };
  Supervisor supervisor(SupervisorDeps{&port, &proxy, &tunnel, &clock, read_data_dir});
  OneShot never;

  supervisor.Tick(never);  // port not up: evicts on the same port
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(port.asked_ports, std::vector<int>{8001});
  EXPECT_EQ(port.evicted_ports, std::vector<int>{8001});
  EXPECT_EQ(proxy.addrs, std::vector<std::string>{"127.0.0.1:8001"});

  port.up = true;
  supervisor.Tick(never);  // port up: proxy and engine get the port that was checked
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(port.asked_ports.back(), 8002);
  EXPECT_EQ(proxy.addrs.back(), "127.0.0.1:8002");
  EXPECT_EQ(tunnel.setup_ports, std::vector<uint16_t>{8002});
}

TEST_F(SupervisorFixture, PortDownEvictsAndStartsNoTunnelWhateverTheMode) {
  tun_mode = true;
  port.up = false;
  Tick();
  EXPECT_EQ(port.evictions, 1);
  EXPECT_EQ(events, (Events{"sync down"}));
  EXPECT_EQ(Flags(), std::make_pair(false, false));
}

TEST_F(SupervisorFixture, FailedRoutesAreRetriedAfterAFreshCleanUp) {
  port.up = true;
  tunnel.apply_ok = false;
  Tick();
  EXPECT_EQ(log.Count("[vexatun] apply split routes failed: add route: denied"), 1);
  tunnel.apply_ok = true;
  Tick();
  EXPECT_EQ(events, (Events{"sync up", "clean foreign", "apply"}));
  EXPECT_EQ(Flags(), std::make_pair(true, true));
}

TEST_F(SupervisorFixture, LostReadinessIsLoggedWithTheDevice) {
  port.up = true;
  tunnel.ready_at_once = tunnel.ready_after_wait = false;
  Tick();
  EXPECT_EQ(log.Count("[vexatun] TUN Vexa lost readiness, restarting engine"), 1);
}

TEST_F(SupervisorFixture, WaitingForANetworkIsLoggedAtMostEvery30Seconds) {
  port.up = true;
  tunnel.physical = false;
  const char* line = "[vexatun] physical network unavailable, deferring TUN startup";
  Tick();
  clock.Advance(29s);
  Tick();
  EXPECT_EQ(log.Count(line), 1);
  clock.Advance(1s);
  Tick();
  EXPECT_EQ(log.Count(line), 2);
}

TEST_F(SupervisorFixture, StopTakesTheSessionDownAndClearsTheProxy) {
  BringToRouted();
  proxy.active = true;
  events.clear();
  supervisor.StopProxySupervisor();  // no loop ran: nothing to wait for
  EXPECT_EQ(events, (Events{"remove", "teardown", "clear proxies"}));
  EXPECT_FALSE(proxy.active);
  EXPECT_EQ(Flags(), std::make_pair(false, false));

  events.clear();
  supervisor.StopProxySupervisor();  // a second stop clears the proxy again, nothing else
  EXPECT_EQ(events, (Events{"clear proxies"}));
}

// Lets the loop run exactly one tick, then waits for the stop; the stop's own 2 s wait
// runs out at once, as if the tick took longer.
class OneTickClock final : public Clock {
 public:
  time_point Now() override { return time_point{}; }
  void SleepFor(duration) override {}
  bool WaitFor(const OneShot& signal, duration timeout) override {
    if (timeout == Supervisor::kStopWait) return signal.IsSet();
    if (!ticked_.exchange(true)) return signal.IsSet();
    return signal.WaitUntil(std::chrono::steady_clock::time_point::max());
  }

 private:
  std::atomic<bool> ticked_{false};
};

// Tunnel mode with the port up, one tick per loop; the tests destroy the supervisor.
struct SupervisorStopRace : ::testing::Test {
  Events events;
  FakePort port;
  FakeProxy proxy{&events};
  FakeTunnel tunnel{&events};
  OneTickClock clock;
  bool tun_mode = true;
  std::unique_ptr<Supervisor> supervisor;
  SupervisorStopRace() {
    port.up = true;
    supervisor = std::make_unique<Supervisor>(SupervisorDeps{&port, &proxy, &tunnel, &clock, DataDir(tun_mode)});
  }
};

TEST_F(SupervisorStopRace, StopWhoseWaitRanOutDuringRouteInstallationLeavesNoRoutes) {
  std::promise<void> in_apply, proceed;
  tunnel.during_apply = [&] {
    in_apply.set_value();
    proceed.get_future().wait();
  };
  supervisor->StartProxySupervisor();
  in_apply.get_future().wait();
  supervisor->StopProxySupervisor();  // runs its clean-up while the routes go in
  proceed.set_value();
  supervisor.reset();  // joins the loop, which ends at its stop signal
  EXPECT_EQ(events, (Events{"sync up", "setup", "clean foreign", "teardown", "clear proxies", "apply", "remove"}));
}

TEST_F(SupervisorStopRace, LoopStillInALongTickIsJoinedBeforeTheSupervisorGoes) {
  std::promise<void> inApply, proceed, finish;
  std::shared_future<void> apply_released = proceed.get_future().share();
  std::shared_future<void> removeReleased = finish.get_future().share();
  tunnel.during_apply = [&] {
    inApply.set_value();
    apply_released.wait();
  };
  std::atomic<bool> first_loop_ended{false};
  tunnel.during_remove = [&] {
    removeReleased.wait();
    first_loop_ended = true;
  };
  supervisor->StartProxySupervisor();
  inApply.get_future().wait();
  supervisor->StopProxySupervisor();   // its wait runs out: the first loop is still in its tick
  supervisor->StartProxySupervisor();  // a new loop (it never ticks) while the old one finishes
  supervisor->StopProxySupervisor();
  proceed.set_value();  // the first loop goes on to take its routes out, and waits there
  // The supervisor goes while the first loop is still busy; it must wait for that loop,
  // which still uses it.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    finish.set_value();
  });
  supervisor.reset();
  EXPECT_TRUE(first_loop_ended) << "the supervisor went while its first loop was still running";
  release.join();
  EXPECT_EQ(events.back(), "remove");
}

TEST_F(SupervisorFixture, TickAfterAStopBringsNothingUp) {
  OneShot stopped;
  stopped.Set();
  port.up = true;
  supervisor.Tick(stopped);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(Flags(), std::make_pair(false, false));
}

TEST(SupervisorThread, StartEvictsAndStopEndsTheLoop) {
  Events events;
  FakePort port;
  FakeProxy proxy{&events};
  FakeTunnel tunnel{&events};
  SteadyClock clock;
  const bool tun_mode = false;
  Supervisor supervisor(SupervisorDeps{&port, &proxy, &tunnel, &clock, DataDir(tun_mode)});
  proxy.active = true;
  supervisor.StartProxySupervisor();
  EXPECT_EQ(port.evictions, 1);
  EXPECT_FALSE(proxy.active);
  EXPECT_TRUE(supervisor.state().running);
  supervisor.StopProxySupervisor();
  EXPECT_FALSE(supervisor.state().running);
  EXPECT_EQ(events.back(), "clear proxies");
  EXPECT_TRUE(std::find(events.begin(), events.end(), "setup") == events.end());
}

}  // namespace
}  // namespace vexa::helper::supervision
