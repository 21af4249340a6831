/*
 * Tests EngineLifecycle's adapter set-up, readiness, configuration, logging and teardown against
 * fakes for the driver, engine, host and clock. FakeDriver keeps adapter names in a set: creating
 * a taken name fails, and destroying an adapter frees its name. FakeEngine records its calls and
 * can bring the interface up through `on_start`. FakeHost records log lines, environment and
 * interface state. The fixture's executor runs a probe's worker inline or holds it back to stand
 * for a hanging create. Because the fake clock only advances on sleeps, counting pauses gives
 * exact waits and polls.
 */
#include "helper/tunnel/lifecycle/engine_lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>

#include "tests/unit/supervision/fakes.h"

namespace vexa::helper::tunnel {
namespace {

using namespace std::chrono_literals;

// A driver whose adapters exist in a set; names in `existing` are taken already.
struct FakeDriver : TunDriver {
  // The adapter's destructor is the only place a name leaves `existing`. Closing an adapter
  // therefore deletes it, and `closed` counts every close, late ones included.
  struct Adapter : TunAdapter {
    FakeDriver& d;
    std::string name;
    Adapter(FakeDriver& d, std::string n) : d(d), name(std::move(n)) {}
    ~Adapter() override {
      std::lock_guard lock(d.mu);
      d.existing.erase(name);
      ++d.closed;
    }
    // Records the ring size the lifecycle asks for. With `session_fails` set, every session fails,
    // and the set-up treats that as a busy name (see SessionFailureCountsAsBusy).
    vexa::Status StartAndEndSession(uint32_t ring) override {
      d.ring = ring;
      if (d.session_fails) return vexa::Error{"The handle is invalid."};
      return {};
    }
    // The LUID comes from the name length. For "Vexa" it is 0x100 + 4 = 260, which is the number
    // RemovedAdaptersAreForgottenByTheirInterfaceGuid expects in the probe adapter's GUID.
    std::optional<uint64_t> Luid() override { return 0x100 + name.size(); }
  };
  // Serialises CreateAdapter, AdapterLuid and adapter destruction, since a probe's worker may
  // close its adapter after the probe has given up.
  std::mutex mu;
  std::set<std::string> existing;
  bool session_fails = false;
  int closed = 0;
  uint32_t ring = 0;
  std::vector<std::string> created;
  std::map<std::string, uint64_t> luids;

  // Every requested name goes into `created`, refused ones too, so tests can count attempts. A
  // duplicate returns code 183 with the "already exists" text that isTUNDeviceBusy recognises.
  vexa::Result<std::unique_ptr<TunAdapter>> CreateAdapter(const std::string& name) override {
    std::lock_guard lock(mu);
    created.push_back(name);
    if (existing.count(name)) return vexa::Error{"Cannot create a file when that file already exists.", 183};
    existing.insert(name);
    return std::unique_ptr<TunAdapter>(new Adapter(*this, name));
  }
  // Only names seeded into `luids` have a LUID. For any other name the lifecycle gets nullopt, and
  // ReadinessNeedsAnUpInterface shows it then skips configuring.
  std::optional<uint64_t> AdapterLuid(const std::string& name) override {
    std::lock_guard lock(mu);
    auto it = luids.find(name);
    if (it == luids.end()) return std::nullopt;
    return it->second;
  }
};

struct FakeEngine : TunEngine {
  std::vector<std::string> calls;
  vexa::engine::EngineConfig key;
  std::function<void()> on_start;
  std::optional<vexa::Error> start_failure;  // what Failure reports after a Start
  bool started = false;
  void Insert(const vexa::engine::EngineConfig& k) override {
    key = k;
    calls.push_back("insert " + k.device);
  }
  void Start() override {
    calls.push_back("start");
    started = true;
    if (on_start) on_start();
  }
  void Stop() override {
    calls.push_back("stop");
    started = false;
  }
  // A start failure is reported only while the engine is started, so it clears after Stop.
  std::optional<vexa::Error> Failure() override { return started ? start_failure : std::nullopt; }
};

struct FakeHost : TunHost {
  std::vector<std::string> lines;
  std::map<std::string, std::string> env;
  std::map<std::string, InterfaceState> interfaces;
  int profile_cleanups = 0;
  int configures = 0;
  // Succeeds by default. Tests swap it out to fail every time or to bring the interface up as a
  // side effect.
  std::function<vexa::Status(const std::string&)> configure = [](const std::string&) { return vexa::Status(); };
  std::string v4, v6;

  void CleanNetworkProfiles() override { ++profile_cleanups; }
  void PickTUNAddresses() override {
    v4 = "172.31.0.1";
    v6 = "fdfe:dcba:9876::1";
  }
  std::string tunIPv4() override { return v4; }
  std::string tunIPv6() override { return v6; }
  std::string WindowsTunDeviceName() override { return "Vexa"; }
  // Every configure call must pass the /24 mask and MTU 9000. The call is counted and then handed
  // to the `configure` hook.
  vexa::Status ConfigureTUNInterface(const std::string& name, const std::string&, const std::string& mask,
                                     const std::string&, uint32_t mtu) override {
    ++configures;
    EXPECT_EQ(mask, "255.255.255.0");
    EXPECT_EQ(mtu, 9000u);
    return configure(name);
  }
  // `interfaces` plays the system's view: a name missing from it reads as no such interface.
  std::optional<InterfaceState> LookupInterface(const std::string& name) override {
    auto it = interfaces.find(name);
    if (it == interfaces.end()) return std::nullopt;
    return it->second;
  }
  // An unset variable reads as an empty string, the same as one set to empty, which the log-level
  // cases rely on.
  std::string Getenv(const std::string& name) override { return env.count(name) ? env[name] : ""; }
  std::function<void(const std::string&)> on_log;
  // `on_log` lets a test act on one particular line, for example firing the stop when "in use" is
  // logged.
  void Log(const std::string& line) override {
    lines.push_back(line);
    if (on_log) on_log(line);
  }
  std::mutex forgotten_mu;  // the probe's worker may forget an adapter
  std::vector<std::string> forgotten;
  // The GUID embeds the decimal LUID, so `forgotten` shows which adapter was removed.
  std::string InterfaceGuid(uint64_t luid) override { return "{guid-of-" + std::to_string(luid) + "}"; }
  void ForgetAdapter(const std::string& guid) override {
    std::lock_guard lock(forgotten_mu);
    forgotten.push_back(guid);
  }
};

struct Lifecycle : ::testing::Test {
  FakeDriver driver;
  FakeEngine engine;
  FakeHost host;
  // Time only moves when the code sleeps.
  supervision::testing::FakeClock clock;
  LifecycleTimings timings;
  // A probe's worker runs inline, before the wait for it begins; with `defer` it is kept
  // in `deferred` instead (a create that has not returned yet) and `on_defer` runs.
  bool defer = false;
  std::function<void()> on_defer;
  std::vector<std::function<void()>> deferred;
  std::unique_ptr<EngineLifecycle> lc;
  const uint16_t kProxyPort = 7897;

  void SetUp() override { Make(); }
  void Make() {
    // Rebuilding the lifecycle with Make is needed after `timings` changes. The executor runs work
    // inline, or with `defer` stores it, and `on_defer` then either clears `defer` (so only the
    // first probe hangs) or fires a stop.
    lc = std::make_unique<EngineLifecycle>(driver, engine, host, clock, timings, [this](std::function<void()> work) {
      if (!defer) return work();
      deferred.push_back(std::move(work));
      if (on_defer) on_defer();
    });
  }
  // The deferred workers' creates return at last.
  void FinishDeferredProbes() {
    // std::exchange takes the stored workers and leaves the list empty, so each late worker runs
    // only once.
    for (auto& work : std::exchange(deferred, {})) work();
  }
  // Counts sleeps of exactly `d`; dividing the total wait by the poll interval gives the expected
  // count.
  size_t PausesOf(std::chrono::milliseconds d) {
    auto slept = clock.Slept();
    return std::count(slept.begin(), slept.end(), Clock::duration(d));
  }
  // The engine brings its adapter up with both addresses when started.
  void ComesUp(bool with_v6 = true) {
    // The interface is keyed by whichever device name the engine was given, so it comes up under
    // "Vexa 2" as well after a retry.
    engine.on_start = [this, with_v6] {
      InterfaceState s{true, {"fe80::1", "172.31.0.1"}};
      if (with_v6) s.addresses.push_back("fdfe:dcba:9876::1");
      host.interfaces[engine.key.device] = s;
    };
  }
};

TEST_F(Lifecycle, CleanMachineUsesTheFirstNameAndCleansProfilesOnce) {
  ComesUp();
  ASSERT_TRUE(lc->setupTUNEngine(kProxyPort));
  EXPECT_EQ(host.profile_cleanups, 1);
  EXPECT_EQ(driver.created, std::vector<std::string>{"Vexa"});
  EXPECT_TRUE(driver.existing.empty()) << "the probe removed its test adapter";
  // The session ring size the probe requested.
  EXPECT_EQ(driver.ring, 0x800000u);
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"insert Vexa", "start"}));
  const vexa::engine::EngineConfig& k = engine.key;
  EXPECT_EQ(k.proxy.endpoint.ToString(), "127.0.0.1:7897");
  EXPECT_FALSE(k.proxy.credentials);
  EXPECT_EQ(k.mtu, 9000u);
  EXPECT_EQ(k.post_up, "");
  EXPECT_EQ(k.log_level, vexa::engine::LogLevel::kSilent);
  // 1u << 20 is 1 MiB for sending and 2u << 20 is 2 MiB for receiving.
  EXPECT_EQ(k.tcp_send_buffer, 1u << 20);
  EXPECT_EQ(k.tcp_receive_buffer, 2u << 20);
  EXPECT_TRUE(k.tcp_moderate_receive_buffer);
  EXPECT_EQ(host.lines.back(), "TUN engine started on Vexa (v4=172.31.0.1 v6=fdfe:dcba:9876::1)");
  EXPECT_TRUE(clock.Slept().empty()) << "no pause before the first attempt";
  lc->teardownTUNEngine();
  EXPECT_EQ(engine.calls.back(), "stop");
  EXPECT_EQ(host.lines.back(), "TUN engine stopped");
}

TEST_F(Lifecycle, LeftoverAdapterMovesToTheNextName) {
  driver.existing.insert("Vexa");
  ComesUp();
  ASSERT_TRUE(lc->setupTUNEngine(kProxyPort));
  EXPECT_EQ(host.lines[0], "TUN Vexa in use (attempt 1/8), trying another device name");
  EXPECT_EQ(engine.key.device, "Vexa 2");
  EXPECT_EQ(host.profile_cleanups, 1) << "profiles are cleaned before attempt one only";
  // A single 500 ms pause separates attempt one from attempt two.
  EXPECT_EQ(clock.Slept(), std::vector<Clock::duration>{500ms});
}

// With all eight names taken there are eight creates, eight "in use" lines plus the final failure
// line (nine), and seven pauses between eight attempts.
TEST_F(Lifecycle, EveryAttemptFailsAfterEightNames) {
  for (const char* n : {"Vexa", "Vexa 2", "Vexa 3", "Vexa 4", "Vexa 5", "Vexa 6", "Vexa 7", "Vexa 8"})
    driver.existing.insert(n);
  vexa::Status setup = lc->setupTUNEngine(kProxyPort);
  ASSERT_FALSE(setup);
  EXPECT_EQ(driver.created.size(), 8u);
  EXPECT_EQ(driver.created.back(), "Vexa 8");
  EXPECT_EQ(host.lines.size(), 9u);
  EXPECT_EQ(host.lines[7], "TUN Vexa 8 in use (attempt 8/8), trying another device name");
  // The last attempt's cause goes with the final line, and with the error returned.
  EXPECT_EQ(host.lines.back(),
            "failed to create TUN after 8 attempts: probe Vexa 8: create adapter: "
            "Cannot create a file when that file already exists.");
  EXPECT_EQ(setup.error().message, host.lines.back());
  EXPECT_TRUE(engine.calls.empty());
  EXPECT_EQ(clock.Slept().size(), 7u);
}

TEST_F(Lifecycle, SessionFailureCountsAsBusy) {
  driver.session_fails = true;
  timings.attempts = 1;
  // Rebuilt so that the single attempt takes effect.
  Make();
  EXPECT_FALSE(lc->setupTUNEngine(kProxyPort));
  EXPECT_EQ(host.lines[0], "TUN Vexa in use (attempt 1/1), trying another device name");
  EXPECT_TRUE(driver.existing.empty()) << "the adapter is closed after the failed session";
}

TEST_F(Lifecycle, HangingProbeTimesOutAndItsLateAdapterIsClosed) {
  ComesUp();
  // The first probe's create does not return within the 15 s; the second one's does.
  defer = true;
  on_defer = [this] { defer = false; };
  ASSERT_TRUE(lc->setupTUNEngine(kProxyPort));
  EXPECT_EQ(host.lines[0], "TUN probe Vexa failed (attempt 1/8): tun create timed out: Vexa");
  EXPECT_EQ(engine.key.device, "Vexa 2");
  // A 15 s wait polled every 50 ms is 15000 / 50 = 300 sleeps.
  EXPECT_EQ(PausesOf(50ms), 15000u / 50) << "the wait looked at the stop every 50 ms";
  // The worker returns late and removes the adapter it created after the probe gave up.
  FinishDeferredProbes();
  EXPECT_EQ(driver.existing.count("Vexa"), 0u);
  // The late worker creates "Vexa" after the timeout and closes it, so the name is free and two
  // closes are counted.
  EXPECT_EQ(driver.closed, 2) << "the second probe's adapter and the late one";
}

TEST_F(Lifecycle, NotReadyEngineIsStoppedAndTheNextNameTried) {
  int starts = 0;
  // Only the second start brings an interface up, so the readiness wait on "Vexa" runs out and
  // that engine is stopped.
  engine.on_start = [&] {
    if (++starts == 2) host.interfaces[engine.key.device] = {true, {"172.31.0.1", "fdfe:dcba:9876::1"}};
  };
  ASSERT_TRUE(lc->setupTUNEngine(kProxyPort));
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"insert Vexa", "start", "stop", "insert Vexa 2", "start"}));
  EXPECT_EQ(host.lines[0], "TUN Vexa created but not ready, retrying with another device");
  // It waited about 5 s, polling every 100 ms.
  EXPECT_GE(PausesOf(100ms), 50u);
}

TEST_F(Lifecycle, AnEngineThatCannotStartIsLoggedOnceWithItsCause) {
  // Two attempts, each start reporting the failure. The cause must appear only once, in the final
  // line that is also returned.
  timings.attempts = 2;
  Make();
  engine.start_failure = vexa::Error{"open device: invalid name"};
  vexa::Status setup = lc->setupTUNEngine(kProxyPort);
  ASSERT_FALSE(setup);
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"insert Vexa", "start", "stop", "insert Vexa 2", "start", "stop"}));
  EXPECT_EQ(host.lines.back(),
            "failed to create TUN after 2 attempts: start engine on Vexa 2: open device: invalid name");
  EXPECT_EQ(std::count_if(host.lines.begin(), host.lines.end(),
                          [](const std::string& l) { return l.find("invalid name") != std::string::npos; }),
            1);
}

TEST_F(Lifecycle, AdapterWithoutIpv6IsAcceptedAfterTheWait) {
  // Only the IPv4 address comes up: the lifecycle waits at least 5 s for IPv6, then accepts the
  // adapter with a log line.
  ComesUp(false);
  const auto before = clock.Now();
  ASSERT_TRUE(lc->setupTUNEngine(kProxyPort));
  EXPECT_GE(clock.Now() - before, 5s);
  EXPECT_EQ(host.lines[0], "TUN Vexa ready with v4=172.31.0.1 but v6=fdfe:dcba:9876::1 missing (host disabled v6?)");
  EXPECT_EQ(host.lines[1], "TUN engine started on Vexa (v4=172.31.0.1 v6=fdfe:dcba:9876::1)");
}

TEST_F(Lifecycle, ReadinessNeedsAnUpInterfaceAndConfiguresOnlyAKnownAdapter) {
  // No device name is set yet, so waiting cannot succeed.
  EXPECT_FALSE(lc->waitTunReady(1s)) << "no device name yet";
  lc->configureTUNDevice(0);
  lc->configureTUNEngineKey();
  host.interfaces["Vexa"] = {false, {"172.31.0.1"}};
  EXPECT_FALSE(lc->tunAcceptableReady()) << "an interface that is down is not ready";
  EXPECT_EQ(host.configures, 0) << "no adapter LUID: nothing to configure";
  driver.luids["Vexa"] = 42;
  host.configure = [&](const std::string&) {
    host.interfaces["Vexa"] = {true, {"172.31.0.1"}};
    return vexa::Status();
  };
  // The LUID is now known, so the check configures once, and the hook brings "Vexa" up with its
  // address.
  EXPECT_TRUE(lc->tunAcceptableReady()) << "present after the configuring check";
  EXPECT_EQ(host.configures, 1);
  EXPECT_TRUE(lc->tunAcceptableReady());
  EXPECT_EQ(host.configures, 1) << "a plain check suffices once the address is there";
  // The interface holds only the IPv4 address, so the pair reads true then false.
  EXPECT_EQ(lc->tunAddressesReady(false), std::make_pair(true, false));
}

TEST_F(Lifecycle, ConfigurationFailuresAreLoggedAtMostEveryTwoSeconds) {
  lc->configureTUNDevice(0);
  lc->configureTUNEngineKey();
  driver.luids["Vexa"] = 7;
  host.configure = [](const std::string&) { return vexa::Status(vexa::Error{"set ipv4 address: boom"}); };
  // Thirty calls 100 ms apart span 0 to 2.9 s. With a 2 s gap between failure logs, only the calls
  // at 0 s and 2.0 s log.
  for (int i = 0; i < 30; ++i) {
    lc->maybeConfigureWindowsTUN();
    clock.Advance(100ms);
  }
  ASSERT_EQ(host.lines.size(), 2u);  // at 0 s and at 2 s
  EXPECT_EQ(host.lines[0], "configure TUN interface Vexa via API: set ipv4 address: boom");
}

TEST_F(Lifecycle, EngineLogLevelIsTheServicesNormalisedLevel) {
  // The service writes its normalised level into the engine's variable when it sets up
  // its log; whatever the variable holds goes through the service's one rule, and the
  // service's own variable is not read a second time.
  struct Case {
    std::string engine_var, service_var, want;
  } cases[] = {
      {"info", "", "info"},     {"debug", "", "debug"},     {" DEBUG ", "", "debug"}, {"", "debug", "silent"},
      {"  ", "info", "silent"}, {"off", "debug", "silent"}, {"None", "", "silent"},   {"trace", "", "info"},
      {"verbose", "", "info"},  {"quiet", "", "info"},
  };
  for (auto& c : cases) {
    host.env = {{"VEXATUN_LOG_LEVEL", c.engine_var}, {"HELPER_LOG_LEVEL", c.service_var}};
    EXPECT_EQ(lc->engineLogLevel(), c.want) << "\"" << c.engine_var << "\" / \"" << c.service_var << "\"";
  }
}

// Each adapter the service removes (the probe's at once, the engine's at teardown) has
// the settings the system kept under its interface GUID removed with it.
TEST_F(Lifecycle, RemovedAdaptersAreForgottenByTheirInterfaceGuid) {
  ComesUp();
  driver.luids["Vexa"] = 0x4242;  // the engine's adapter, as the driver opens it
  ASSERT_TRUE(lc->setupTUNEngine(kProxyPort));
  // 260 is 0x100 plus the length of "Vexa", from FakeDriver's Luid for the probe's adapter.
  EXPECT_EQ(host.forgotten, std::vector<std::string>{"{guid-of-260}"}) << "the probe's adapter";
  lc->teardownTUNEngine();
  // 16962 is 0x4242, the LUID seeded for the engine's adapter.
  EXPECT_EQ(host.forgotten, (std::vector<std::string>{"{guid-of-260}", "{guid-of-16962}"}));
  lc->teardownTUNEngine();
  EXPECT_EQ(host.forgotten.size(), 2u) << "a second teardown forgets nothing again";
}

// A stop of the service ends a set-up in progress at once, whichever step it is in,
// and leaves nothing running: it no longer holds the supervisor's lock for minutes.
TEST_F(Lifecycle, AStopEndsTheSetUpInEveryStep) {
  // Resets the fakes, rebuilds the lifecycle, arms the stop through `stop_when`, and runs a
  // set-up. It then expects the stopped error, less than 5 s on the clock, and no engine left
  // running.
  const auto set_up_under_stop = [&](std::function<void()> arrange, const std::function<void(OneShot&)>& stop_when) {
    driver.existing.clear();
    engine.calls.clear();
    engine.on_start = nullptr;
    host.lines.clear();
    if (arrange) arrange();
    Make();
    OneShot stop;
    stop_when(stop);
    const auto started = clock.Now();
    vexa::Status setup = lc->setupTUNEngine(kProxyPort, stop);
    const auto took = clock.Now() - started;
    EXPECT_FALSE(setup);
    if (!setup) EXPECT_EQ(setup.error().message, kErrTunSetupStopped);
    EXPECT_LT(took, 5s) << "the set-up went on after the stop";
    EXPECT_FALSE(engine.started) << "an engine was left running";
  };
  {
    SCOPED_TRACE("stopped before it began");
    // The stop is set before the call, so no adapter is ever created.
    set_up_under_stop(nullptr, [](OneShot& stop) { stop.Set(); });
    EXPECT_TRUE(driver.created.empty());
  }
  driver.created.clear();
  {
    SCOPED_TRACE("a probe that hangs");
    defer = true;
    // The stop fires while the probe's create is held back, which is during the probe wait.
    set_up_under_stop(nullptr, [&](OneShot& stop) { on_defer = [&stop] { stop.Set(); }; });
    // The probe's worker returns late: its adapter is closed and forgotten.
    FinishDeferredProbes();
    EXPECT_EQ(host.forgotten.size(), 1u);
    EXPECT_EQ(driver.existing.count("Vexa"), 0u);
    defer = false;
    on_defer = nullptr;
  }
  {
    SCOPED_TRACE("an adapter that never becomes ready");
    OneShot* stopping = nullptr;
    // The stop fires inside the engine's start, so the readiness wait sees it and the engine must
    // be stopped.
    set_up_under_stop([&] { engine.on_start = [&] { stopping->Set(); }; }, [&](OneShot& stop) { stopping = &stop; });
    EXPECT_EQ(engine.calls, (std::vector<std::string>{"insert Vexa", "start", "stop"}));
  }
  driver.created.clear();
  {
    SCOPED_TRACE("the pause before the next name");
    OneShot* stopping = nullptr;
    // "Vexa" is taken, and the stop fires on the first "in use" line, which is during the pause
    // before the next name.
    set_up_under_stop(
        [&] {
          driver.existing.insert("Vexa");
          host.on_log = [&](const std::string& line) {
            if (line.find("in use (attempt 1/8)") != std::string::npos) stopping->Set();
          };
        },
        [&](OneShot& stop) { stopping = &stop; });
    host.on_log = nullptr;
    EXPECT_EQ(driver.created, std::vector<std::string>{"Vexa"}) << "a second name was tried after the stop";
  }
}

// Busy detection matches these texts regardless of case. A probe timeout is not busy: it is logged
// as a failed probe instead.
TEST(TunDeviceBusy, Texts) {
  EXPECT_FALSE(isTUNDeviceBusy(vexa::Status()));
  for (const char* busy : {"start session: x", "Cannot create: ALREADY EXISTS", "The device is being used", "in use",
                           "Device Is Busy", "Access is denied."})
    EXPECT_TRUE(isTUNDeviceBusy(vexa::Error{busy})) << busy;
  EXPECT_FALSE(isTUNDeviceBusy(vexa::Error{"tun create timed out: Vexa"}));
}

}  // namespace
}  // namespace vexa::helper::tunnel
