#include "helper/supervision/system_proxy.h"

#include <gtest/gtest.h>

#include "helper/supervision/memory_proxy_registry.h"
#include "tests/unit/supervision/fakes.h"

namespace vexa::helper::supervision {

// A profile in failure messages: ProxyEnable, ProxyServer and ProxyOverride.
void PrintTo(const MemoryProxyRegistry::Profile& p, std::ostream* os) {
  auto text = [](const auto& v) { return v ? ::testing::PrintToString(*v) : std::string("(absent)"); };
  *os << "{" << text(p.proxy_enable) << ", " << text(p.proxy_server) << ", " << text(p.proxy_override) << ", "
      << text(p.auto_config_url) << "}";
}

namespace {

using testing::FakeClock;
using testing::LogCapture;
using Profile = MemoryProxyRegistry::Profile;
using namespace std::chrono_literals;

const std::string kUser = "S-1-5-21-1-2-3-1000";
const ProxyIdentity kCoreProxy{"127.0.0.1:7897", "7897"};
const std::string kOther = "S-1-5-21-1-2-3-1001";

Profile On(std::string server) { return Profile{1, std::move(server), std::nullopt}; }
Profile Off() { return Profile{0, std::nullopt, std::nullopt}; }

struct SystemProxyFixture : ::testing::Test {
  MemoryProxyRegistry registry;
  FakeClock clock;
  bool disabled = false;
  bool owned = true;
  std::vector<int> ownership_ports;
  int loopback_calls = 0;
  std::vector<ProxyConfig> shutdown_configs;
  std::vector<std::function<void()>> queued;
  LogCapture log;
  SystemProxy proxy{SystemProxyDeps{
      &registry,
      &clock,
      [this](const runtime_files::DataDirReading& t) {
        ownership_ports.push_back(t.port);
        return owned;
      },
      [this] {
        ++loopback_calls;
        return vexa::Status(vexa::Error{"bind firewallapi.dll!NetworkIsolationEnumAppContainers: missing"});
      },
      [this](const ProxyConfig& c) { shutdown_configs.push_back(c); },
      [this](std::function<void()> task) { queued.push_back(std::move(task)); },
  }};

  SystemProxyFixture() {
    registry.PutProfile(MemoryProxyRegistry::kCurrentUser, Off());
    registry.PutProfile(".DEFAULT", Off());
    registry.PutProfile(kUser, Off());
    registry.PutProfile(kUser + "_Classes", Off());
    registry.PutProfile(kUser + ".bak", Off());
  }
  // The tick's reading of the data directory: port 7897 unless given, the disabled flag.
  runtime_files::DataDirReading Tick(int port = 7897) const {
    runtime_files::DataDirReading reading;
    reading.port = port;
    reading.system_proxy_disabled = disabled;
    return reading;
  }
  // Runs the background tasks started so far, in order; returns how many ran.
  size_t RunQueued() {
    auto tasks = std::move(queued);
    queued.clear();
    for (auto& task : tasks) task();
    return tasks.size();
  }
  Profile profile(const std::string& name) { return *registry.profile(name); }
};

TEST_F(SystemProxyFixture, SwitchingOnWritesEveryKeptProfileAndOffPutsTheirOwnBack) {
  proxy.syncSystemProxy(true, Tick());
  EXPECT_TRUE(proxy.proxyActive());
  ASSERT_EQ(RunQueued(), 1u);
  const Profile ours{1, "127.0.0.1:7897", std::string(kProxyBypassList)};
  for (const std::string& name : {MemoryProxyRegistry::kCurrentUser, std::string(".DEFAULT"), kUser})
    EXPECT_EQ(profile(name), ours) << name;
  EXPECT_EQ(profile(kUser + "_Classes"), Off());
  EXPECT_EQ(profile(kUser + ".bak"), Off());
  ASSERT_EQ(shutdown_configs.size(), 1u);
  EXPECT_EQ(shutdown_configs[0].Server, "127.0.0.1:7897");
  EXPECT_EQ(loopback_calls, 1);
  EXPECT_EQ(log.Count("Failed to enable UWP loopback: bind firewallapi.dll!"), 1);

  proxy.syncSystemProxy(false, Tick());
  EXPECT_FALSE(proxy.proxyActive());
  ASSERT_EQ(RunQueued(), 1u);
  for (const std::string& name : {MemoryProxyRegistry::kCurrentUser, std::string(".DEFAULT"), kUser})
    EXPECT_EQ(profile(name), Off()) << name;
  EXPECT_EQ(profile(kUser + ".bak"), Off());
  EXPECT_TRUE(registry.KeptProfileNames()->empty());
}

// A corporate proxy with its bypass list and a proxy script, in two profiles: switched
// on, the script is out of the way; switched off, each profile has its own values again.
TEST_F(SystemProxyFixture, KeepsEachProfilesOwnValuesAsideAndPutsThemBack) {
  const Profile corp{1, "proxy.corp.example:3128", "<local>;*.corp.example", "http://wpad.corp.example/proxy.pac"};
  const Profile home{0, "10.1.1.1:8080", std::nullopt, std::nullopt};
  registry.PutProfile(kUser, corp);
  registry.PutProfile(kOther, home);

  proxy.syncSystemProxy(true, Tick());
  ASSERT_EQ(RunQueued(), 1u);
  const Profile ours{1, "127.0.0.1:7897", std::string(kProxyBypassList), std::nullopt};
  EXPECT_EQ(profile(kUser), ours);
  EXPECT_EQ(profile(kOther), ours);
  ASSERT_TRUE(registry.ReadKept(kUser));
  EXPECT_EQ(registry.ReadKept(kUser)->written_server, "127.0.0.1:7897");

  // Another program changes one profile; the 30-second re-apply overwrites it again and
  // keeps the values kept first.
  registry.PutProfile(kOther, Profile{1, "10.7.7.7:3128", std::nullopt});
  clock.Advance(30s);
  proxy.syncSystemProxy(true, Tick());
  ASSERT_EQ(RunQueued(), 1u);
  EXPECT_EQ(profile(kOther), ours);

  proxy.SetProxyActive(false);
  proxy.ClearAllProxies(Tick());  // the service's stop
  EXPECT_EQ(profile(kUser), corp);
  EXPECT_EQ(profile(kOther), home);
  EXPECT_TRUE(registry.KeptProfileNames()->empty());
}

// What a profile's owner set while the product's proxy was on is theirs; a profile whose
// proxy the host already put back gets the rest of its values back too.
TEST_F(SystemProxyFixture, SwitchingOffLeavesWhatTheOwnerChangedMeanwhile) {
  const Profile corp{1, "proxy.corp.example:3128", "<local>", "http://wpad/proxy.pac"};
  registry.PutProfile(kUser, corp);
  registry.PutProfile(kOther, corp);
  proxy.setProxyEnable(true, ProxyConfig{"127.0.0.1:7897", std::string(kProxyBypassList)});

  const Profile changed{1, "10.9.9.9:8080", std::string(kProxyBypassList), std::nullopt};
  registry.PutProfile(kUser, changed);
  // The host restored its user's enable, server and script, not the bypass list.
  registry.PutProfile(kOther,
                      Profile{1, "proxy.corp.example:3128", std::string(kProxyBypassList), "http://wpad/proxy.pac"});

  proxy.setProxyEnable(false, ProxyConfig{"127.0.0.1:7897", {}});
  EXPECT_EQ(profile(kUser), changed);
  EXPECT_EQ(profile(kOther), corp);
  EXPECT_EQ(log.Count("Proxy settings of SID " + kUser + " were changed by their owner meanwhile"), 1);
  EXPECT_TRUE(registry.KeptProfileNames()->empty());
}

// A value that is the product's already (a crash left it) is never kept as the owner's:
// switching off then only turns it off, as without kept values.
TEST_F(SystemProxyFixture, TheProductsOwnValueIsNeverKeptAsTheOwners) {
  registry.PutProfile(kUser, Profile{1, "127.0.0.1:7897", std::nullopt});
  proxy.setProxyEnable(true, ProxyConfig{"127.0.0.1:7897", ""});
  EXPECT_FALSE(registry.ReadKept(kUser));
  EXPECT_TRUE(registry.ReadKept(".DEFAULT"));
  proxy.setProxyEnable(false, ProxyConfig{"127.0.0.1:7897", {}});
  EXPECT_EQ(profile(kUser), (Profile{0, "127.0.0.1:7897", std::nullopt}));
}

TEST_F(SystemProxyFixture, AProfileWhoseValuesCannotBeKeptIsLeftUnchanged) {
  const Profile corp{1, "proxy.corp.example:3128", std::nullopt};
  registry.PutProfile(kUser, corp);
  registry.FailKeeping(vexa::Error{"Access is denied", 5});
  proxy.setProxyEnable(true, ProxyConfig{"127.0.0.1:7897", ""});
  EXPECT_EQ(profile(kUser), corp);
  EXPECT_EQ(log.Count("Failed to keep the proxy settings of SID " + kUser + " aside, left unchanged: Access is denied"),
            1);
}

// Kept values outlive the service process and a profile's unloading: the first tick that
// finds the profile loaded while the product's proxy is off puts them back.
TEST_F(SystemProxyFixture, KeptValuesAreUsedAfterACrashAndWhenAProfileIsLoadedAgain) {
  const Profile corp{1, "proxy.corp.example:3128", "<local>"};
  registry.PutProfile(kUser, corp);
  registry.PutProfile(kOther, corp);
  proxy.setProxyEnable(true, ProxyConfig{"127.0.0.1:7897", std::string(kProxyBypassList)});
  registry.UnloadProfile(kOther);  // its user logged off while connected

  // The service crashes; the next one starts with the port down.
  SystemProxy next{SystemProxyDeps{&registry,
                                   &clock,
                                   [](const runtime_files::DataDirReading&) { return false; },
                                   {},
                                   {},
                                   [this](std::function<void()> task) { queued.push_back(std::move(task)); }}};
  next.syncSystemProxy(false, Tick());
  ASSERT_EQ(RunQueued(), 1u);
  EXPECT_EQ(profile(kUser), corp);
  EXPECT_EQ(registry.KeptProfileNames()->size(), 1u);  // kOther's wait for its profile

  clock.Advance(5s);
  next.syncSystemProxy(false, Tick());
  EXPECT_EQ(RunQueued(), 0u) << "nothing to put back while the profile is not loaded";
  registry.PutProfile(kOther, Profile{1, "127.0.0.1:7897", std::string(kProxyBypassList)});  // logged on again
  next.syncSystemProxy(false, Tick());
  ASSERT_EQ(RunQueued(), 1u);
  EXPECT_EQ(profile(kOther), corp);
  EXPECT_TRUE(registry.KeptProfileNames()->empty());
}

// The service's stop (and the signal watcher) switch off every profile that has the
// product's proxy on, and leave a user's own setting byte for byte, whatever it is.
TEST_F(SystemProxyFixture, SwitchingOffTouchesOnlyProfilesWithTheProductsProxy) {
  const std::string bypass(kProxyBypassList);
  struct Case {
    std::string name;
    Profile before;
    Profile after;
  };
  const std::vector<Case> cases = {
      {MemoryProxyRegistry::kCurrentUser, Profile{1, "127.0.0.1:7897", bypass}, Profile{0, "127.0.0.1:7897", bypass}},
      {kUser, Profile{1, "proxy.corp.example:3128", "<local>;*.corp"},
       Profile{1, "proxy.corp.example:3128", "<local>;*.corp"}},
      {kOther, Profile{1, "http=localhost:7897;https=127.0.0.1:7897", std::nullopt},
       Profile{0, "http=localhost:7897;https=127.0.0.1:7897", std::nullopt}},
      {".DEFAULT", Profile{std::nullopt, std::nullopt, std::nullopt},
       Profile{std::nullopt, std::nullopt, std::nullopt}},
      {"S-1-5-18", Profile{0, "127.0.0.1:7897", std::nullopt}, Profile{0, "127.0.0.1:7897", std::nullopt}},
      {"S-1-5-19", Profile{1, std::nullopt, std::nullopt}, Profile{1, std::nullopt, std::nullopt}},
      {"S-1-5-20", Profile{1, "127.0.0.1:7898", std::nullopt}, Profile{1, "127.0.0.1:7898", std::nullopt}},
  };
  for (const Case& c : cases) registry.PutProfile(c.name, c.before);

  proxy.ClearAllProxies(Tick());  // the supervisor's stop
  for (const Case& c : cases) EXPECT_EQ(profile(c.name), c.after) << c.name;

  for (const Case& c : cases) registry.PutProfile(c.name, c.before);
  proxy.setProxyEnable(false, ProxyConfig{"127.0.0.1:7897", bypass});  // the signal watcher
  for (const Case& c : cases) EXPECT_EQ(profile(c.name), c.after) << c.name;
}

// The port file changed after the proxy went on: the stop still recognises the proxy
// this process wrote, and the profile pointing at the new port too.
TEST_F(SystemProxyFixture, SwitchingOffAfterAPortChangeClearsWhatWasWritten) {
  proxy.syncSystemProxy(true, Tick(7897));
  ASSERT_EQ(RunQueued(), 1u);
  registry.PutProfile(kOther, On("127.0.0.1:7899"));
  proxy.SetProxyActive(false);
  proxy.ClearAllProxies(Tick(7899));
  EXPECT_EQ(profile(kUser).proxy_enable, 0);
  EXPECT_EQ(profile(MemoryProxyRegistry::kCurrentUser).proxy_enable, 0);
  EXPECT_EQ(profile(kOther), (Profile{0, "127.0.0.1:7899", std::nullopt}));
}

TEST_F(SystemProxyFixture, ReappliesEvery30SecondsAndOnlyWhenDrifted) {
  proxy.syncSystemProxy(true, Tick());
  RunQueued();
  clock.Advance(29s);
  proxy.syncSystemProxy(true, Tick());
  EXPECT_EQ(RunQueued(), 0u);
  clock.Advance(1s);
  proxy.syncSystemProxy(true, Tick());
  ASSERT_EQ(RunQueued(), 1u);  // a run starts, but the settings are ours: nothing written
  EXPECT_EQ(shutdown_configs.size(), 1u);

  registry.PutProfile(kUser, On("10.0.0.1:8080"));  // someone changed it
  clock.Advance(30s);
  proxy.syncSystemProxy(true, Tick());
  RunQueued();
  EXPECT_EQ(profile(kUser).proxy_server, "127.0.0.1:7897");
}

TEST_F(SystemProxyFixture, ClearsLeftoversOfOursAtMostEvery5Seconds) {
  registry.PutProfile(kUser, On("127.0.0.1:7897"));
  proxy.syncSystemProxy(false, Tick());
  ASSERT_EQ(RunQueued(), 1u);
  EXPECT_EQ(profile(kUser).proxy_enable, 0u);

  registry.PutProfile(kUser, On("127.0.0.1:7897"));
  clock.Advance(4s);
  proxy.syncSystemProxy(false, Tick());
  EXPECT_EQ(RunQueued(), 0u);
  clock.Advance(1s);
  proxy.syncSystemProxy(false, Tick());
  EXPECT_EQ(RunQueued(), 1u);
}

TEST_F(SystemProxyFixture, ForeignProxyBlocksConditionalClearingButNotEnabling) {
  registry.PutProfile(kUser, On("127.0.0.1:7897"));
  registry.PutProfile(kOther, On("10.0.0.1:8080"));
  EXPECT_FALSE(proxy.systemProxyIsOurs(kCoreProxy));
  proxy.syncSystemProxy(false, Tick());
  EXPECT_EQ(RunQueued(), 0u);

  proxy.syncSystemProxy(true, Tick());
  RunQueued();
  EXPECT_EQ(profile(kOther).proxy_server, "127.0.0.1:7897");
}

TEST_F(SystemProxyFixture, OwnershipReadingRules) {
  EXPECT_FALSE(proxy.systemProxyIsOurs(kCoreProxy));                    // all off
  registry.PutProfile(kOther, Profile{1, std::nullopt, std::nullopt});  // on without server
  EXPECT_FALSE(proxy.systemProxyIsOurs(kCoreProxy));
  registry.PutProfile(kUser, On("LOCALHOST:7897"));
  EXPECT_TRUE(proxy.systemProxyIsOurs(kCoreProxy));
  registry.PutProfile(MemoryProxyRegistry::kCurrentUser, On("proxy.corp:3128"));
  EXPECT_FALSE(proxy.systemProxyIsOurs(kCoreProxy));
  registry.PutProfile(MemoryProxyRegistry::kCurrentUser, Profile{0, "proxy.corp:3128", std::nullopt});
  registry.FailHiveListing(vexa::Error{"failed to open HKEY_USERS: denied"});
  EXPECT_FALSE(proxy.systemProxyIsOurs(kCoreProxy));  // only the service's hive counts, and it is off
}

TEST_F(SystemProxyFixture, QueuedRunsRecheckTheDecision) {
  proxy.syncSystemProxy(true, Tick());   // enabling run queued
  proxy.syncSystemProxy(false, Tick());  // overruled: clearing run queued
  RunQueued();
  EXPECT_EQ(profile(kUser), Off());  // the enabling run did nothing

  proxy.syncSystemProxy(true, Tick());
  owned = false;  // the port changed hands before the run
  RunQueued();
  EXPECT_EQ(profile(kUser), Off());
}

TEST_F(SystemProxyFixture, ARunWritesThePortItsTickCheckedEvenIfThePortFileChangedSince) {
  proxy.syncSystemProxy(true, Tick(8001));
  ASSERT_EQ(RunQueued(), 1u);
  EXPECT_EQ(ownership_ports, std::vector<int>{8001});
  EXPECT_EQ(profile(kUser).proxy_server, "127.0.0.1:8001");
  ASSERT_EQ(shutdown_configs.size(), 1u);
  EXPECT_EQ(shutdown_configs[0].Server, "127.0.0.1:8001");
}

TEST_F(SystemProxyFixture, DisabledFlagSwitchesEveryProfileOff) {
  proxy.syncSystemProxy(true, Tick());
  RunQueued();
  disabled = true;
  proxy.syncSystemProxy(true, Tick());
  EXPECT_FALSE(proxy.proxyActive());
  RunQueued();
  EXPECT_EQ(profile(kUser).proxy_enable, 0u);
  EXPECT_EQ(profile(".DEFAULT").proxy_enable, 0u);
  EXPECT_EQ(profile(MemoryProxyRegistry::kCurrentUser).proxy_enable, 0u);
}

TEST_F(SystemProxyFixture, AFailingProfileIsLoggedAndTheOthersAreWritten) {
  registry.FailWrites(".DEFAULT", vexa::Error{"Access is denied", 5});
  registry.FailWrites(MemoryProxyRegistry::kCurrentUser, vexa::Error{"Access is denied", 5});
  proxy.setProxyEnable(true, ProxyConfig{"127.0.0.1:7897", ""});
  EXPECT_EQ(profile(kUser).proxy_server, "127.0.0.1:7897");
  EXPECT_EQ(profile(kUser).proxy_override, std::nullopt);  // empty bypass list is not written
  EXPECT_EQ(log.Count("Failed to set proxy for SID .DEFAULT: Access is denied"), 1);
  EXPECT_EQ(log.Count("Failed to set current user proxy: Access is denied"), 1);
  EXPECT_EQ(log.Count("Total found 2 user SIDs from registry"), 1);
}

TEST_F(SystemProxyFixture, NoHivesMeansOnlyTheServiceHiveIsWritten) {
  MemoryProxyRegistry empty;
  empty.PutProfile(MemoryProxyRegistry::kCurrentUser, Off());
  empty.PutProfile("S-1-5-21-9_Classes", Off());
  SystemProxyDeps deps;
  deps.registry = &empty;
  deps.clock = &clock;
  SystemProxy lonely(deps);
  lonely.setProxyEnable(true, ProxyConfig{"127.0.0.1:7897", ""});
  EXPECT_EQ(empty.profile(MemoryProxyRegistry::kCurrentUser)->proxy_enable, 1u);
  EXPECT_EQ(log.Count("Failed to get user SIDs: no user SIDs found in registry"), 1);
}

}  // namespace
}  // namespace vexa::helper::supervision
