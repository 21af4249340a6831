#include "helper/supervision/port_ownership.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/unit/supervision/fakes.h"

namespace helper::supervision {
namespace {

using testing::FakeClock;
using testing::LogCapture;

const OwnershipPolicy kPolicy{"vexaapp", R"(C:\Program Files\Vexa\vexaapp.exe)", R"(C:\Windows)"};
constexpr uint32_t kSelf = 500;

ProcessFacts UserProcess(std::string path) { return ProcessFacts{std::move(path), 1, false}; }

TEST(ClassifyListener, TrustsOnlyTheInstalledHostAndSparesTheSystem) {
  struct Case {
    const char* what;
    uint32_t pid;
    ProcessFacts facts;
    ListenerKind kind;
  } cases[] = {
      {"the service itself", kSelf, ProcessFacts{}, ListenerKind::Self},
      {"installed host", 7, UserProcess(R"(C:\Program Files\Vexa\vexaapp.exe)"), ListenerKind::Product},
      {"installed host, other case and slashes", 7,
       UserProcess("c:/PROGRAM FILES/vexa/VexaApp.EXE"), ListenerKind::Product},
      {"look-alike elsewhere", 7, UserProcess(R"(C:\Users\eve\vexaapp.exe)"), ListenerKind::Impostor},
      {"look-alike name variant", 7, UserProcess(R"(C:\Program Files\Vexa\myvexaapp.exe)"),
       ListenerKind::Impostor},
      {"look-alike as a service", 7, ProcessFacts{R"(C:\x\vexaapp.exe)", 0, true},
       ListenerKind::Impostor},
      {"normal user program", 7, UserProcess(R"(C:\Users\bob\app\proxy.exe)"), ListenerKind::Foreign},
      {"session 0", 7, ProcessFacts{R"(C:\tools\svc.exe)", 0, false}, ListenerKind::Protected},
      {"system account in a user session", 7, ProcessFacts{R"(C:\tools\agent.exe)", 1, true},
       ListenerKind::Protected},
      {"image in the Windows folder", 7, UserProcess(R"(c:\windows\System32\svchost.exe)"),
       ListenerKind::Protected},
      {"folder named like Windows", 7, UserProcess(R"(C:\WindowsApps2\x.exe)"), ListenerKind::Foreign},
      {"unknown session", 7, ProcessFacts{R"(C:\a.exe)", std::nullopt, false}, ListenerKind::Protected},
      {"unknown account", 7, ProcessFacts{R"(C:\a.exe)", 1, std::nullopt}, ListenerKind::Protected},
      {"name unreadable, user process", 7, ProcessFacts{std::nullopt, 2, false}, ListenerKind::Foreign},
      {"pid 0 as Wine reports it", 0, ProcessFacts{}, ListenerKind::Protected},
  };
  for (const Case& c : cases)
    EXPECT_EQ(classifyListener(c.pid, kSelf, c.facts, kPolicy), c.kind) << c.what;
}

TEST(ProcessNameMatchesProduct, TrimsAndIgnoresCase) {
  EXPECT_TRUE(processNameMatchesProduct(" VexaApp.exe ", "vexaapp"));
  EXPECT_FALSE(processNameMatchesProduct("vexa.exe", "vexaapp"));
  EXPECT_EQ(imageFileName(R"(C:\a\b\vexaapp.exe)"), "vexaapp.exe");
  EXPECT_EQ(imageFileName("/usr/bin/core"), "core");
}

class FakeProcessTable final : public ProcessTable {
 public:
  std::optional<uint32_t> listener;
  std::map<uint32_t, ProcessFacts> processes;
  bool killSucceeds = true;
  std::vector<uint32_t> killed;
  std::vector<int> askedPorts;

  std::optional<uint32_t> getListeningPID(int port) override {
    askedPorts.push_back(port);
    return listener;
  }
  ProcessFacts describeProcess(uint32_t pid) override {
    auto it = processes.find(pid);
    return it == processes.end() ? ProcessFacts{} : it->second;
  }
  bool killProcess(uint32_t pid) override {
    killed.push_back(pid);
    return killSucceeds;
  }
  uint32_t currentProcessId() override { return kSelf; }
};

struct OwnershipFixture : ::testing::Test {
  FakeProcessTable table;
  FakeClock clock;
  int port = 7897;
  PortOwnership ownership{table, clock, [this] { return port; }, kPolicy};
  LogCapture log;
};

TEST_F(OwnershipFixture, OwnedOnlyByTheInstalledHost) {
  EXPECT_FALSE(ownership.socks5PortOwnedByProduct());  // nobody listens
  table.listener = 7;
  table.processes[7] = UserProcess(kPolicy.trustedHostPath);
  EXPECT_TRUE(ownership.socks5PortOwnedByProduct());
  table.processes[7] = UserProcess(R"(C:\Users\eve\vexaapp.exe)");
  EXPECT_FALSE(ownership.socks5PortOwnedByProduct());
  port = 8000;  // the port is read anew on every call
  EXPECT_FALSE(ownership.socks5PortOwnedByProduct());
  EXPECT_EQ(table.askedPorts.back(), 8000);
}

TEST_F(OwnershipFixture, EvictsAForeignListenerAndPausesAfterwards) {
  table.listener = 42;
  table.processes[42] = UserProcess(R"(C:\Users\bob\proxy.exe)");
  ownership.clearForeignSocks5Listeners();
  EXPECT_EQ(table.killed, std::vector<uint32_t>{42});
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[socks5] killing proxy.exe (pid=42) occupying port 7897"});
  ASSERT_EQ(clock.slept().size(), 1u);
  EXPECT_EQ(clock.slept()[0], std::chrono::milliseconds(200));
}

TEST_F(OwnershipFixture, UnnamedListenerUsesTheShortLineAndAFailedKillIsLogged) {
  table.listener = 43;
  table.processes[43] = ProcessFacts{std::nullopt, 3, false};
  table.killSucceeds = false;
  ownership.clearForeignSocks5Listeners();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[socks5] killing pid=43 occupying port 7897",
                                                   "[socks5] failed to kill pid=43 on port 7897"}));
  EXPECT_TRUE(clock.slept().empty());
}

TEST_F(OwnershipFixture, NeverKillsItselfTheHostAnImpostorOrTheSystem) {
  const std::pair<uint32_t, ProcessFacts> listeners[] = {
      {kSelf, UserProcess(R"(C:\Program Files\Vexa\vexahelper.exe)")},
      {7, UserProcess(kPolicy.trustedHostPath)},
      {8, UserProcess(R"(C:\Users\eve\vexaapp.exe)")},
      {9, ProcessFacts{R"(C:\Windows\System32\svchost.exe)", 0, true}},
  };
  for (const auto& [pid, facts] : listeners) {
    table.listener = pid;
    table.processes[pid] = facts;
    ownership.clearForeignSocks5Listeners();
  }
  EXPECT_TRUE(table.killed.empty());
}

TEST_F(OwnershipFixture, RefusalsAreLoggedOncePerPortChange) {
  table.listener = 9;
  table.processes[9] = ProcessFacts{R"(C:\Windows\System32\svchost.exe)", 0, true};
  for (int i = 0; i < 3; ++i) ownership.clearForeignSocks5Listeners();
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"[socks5] not evicting protected pid=9 (svchost.exe) on port 7897"});
  port = 7898;
  ownership.clearForeignSocks5Listeners();
  EXPECT_EQ(log.count("not evicting protected pid=9 (svchost.exe) on port 7898"), 1);

  log.clear();
  table.processes[9] = UserProcess(R"(C:\Users\eve\vexaapp.exe)");
  ownership.clearForeignSocks5Listeners();
  ownership.clearForeignSocks5Listeners();
  EXPECT_EQ(log.count("[socks5] not trusting vexaapp.exe (pid=9) on port 7898"), 1);
  EXPECT_TRUE(table.killed.empty());
}

}  // namespace
}  // namespace helper::supervision
