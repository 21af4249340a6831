/*
 * ClassifyListener sorts a port's listener into self, product, impostor, foreign or protected.
 * PortOwnership then uses a ProcessTable to tell whether the SOCKS5 port belongs to the installed
 * host and to end only foreign listeners. The fake table hands out handles that hold the facts
 * seen at open time, the fake clock records pauses, and the log capture checks the lines. Together
 * they show that only an ordinary, non-elevated program of the port's user is ended, through the
 * one handle that was checked. Refusals are logged once per port.
 */
#include "helper/supervision/port_ownership.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/unit/supervision/fakes.h"

namespace vexa::helper::supervision {
namespace {

using testing::FakeClock;
using testing::LogCapture;

// Product name, trusted host path and system folder.
const OwnershipPolicy kPolicy{"vexaapp", R"(C:\Program Files\Vexa\vexaapp.exe)", R"(C:\Windows)"};
// Pid that the fake table reports as the service's own.
constexpr uint32_t kSelf = 500;
const std::string kAlice = "S-1-5-21-1-2-3-1001";
const std::string kBob = "S-1-5-21-1-2-3-1002";
// kMediumPlus lies above medium, and the tests show only low and medium programs can be evicted.
constexpr uint32_t kLow = 0x1000, kMedium = kMediumIntegrity, kMediumPlus = 0x2100, kHigh = kHighIntegrity,
                   kSystem = 0x4000;

// An ordinary program of `user` in session 1.
ProcessFacts UserProcess(std::string path, std::string user = kAlice, uint32_t integrity = kMedium) {
  // ProcessFacts fields in order: image path, session, whether the account is a system account,
  // user SID, integrity level.
  return ProcessFacts{std::move(path), 1, false, std::move(user), integrity};
}

TEST(ClassifyListener, EvictsOnlyOrdinaryProgramsOfThePortsUser) {
  struct Case {
    const char* what;
    uint32_t pid;
    ProcessFacts facts;
    std::optional<std::string> expected_user;
    ListenerKind kind;
  } cases[] = {
      {"the service itself", kSelf, ProcessFacts{}, kAlice, ListenerKind::kSelf},
      {"installed host", 7, UserProcess(R"(C:\Program Files\Vexa\vexaapp.exe)"), kAlice, ListenerKind::kProduct},
      {"installed host of another user", 7, UserProcess(R"(C:\Program Files\Vexa\vexaapp.exe)", kBob), kAlice,
       ListenerKind::kProduct},
      {"installed host, other case and slashes", 7, UserProcess("c:/PROGRAM FILES/vexa/VexaApp.EXE"), kAlice,
       ListenerKind::kProduct},
      {"installed host in a folder deeper than 259 characters", 7,
       UserProcess(R"(C:\)" + std::string(300, 'd') + R"(\vexaapp.exe)"), kAlice, ListenerKind::kImpostor},
      {"look-alike elsewhere", 7, UserProcess(R"(C:\Users\eve\vexaapp.exe)"), kAlice, ListenerKind::kImpostor},
      {"look-alike as a service", 7, ProcessFacts{R"(C:\x\vexaapp.exe)", 0, true, "S-1-5-18", kSystem}, kAlice,
       ListenerKind::kImpostor},
      // Who may be evicted: the user who chose the port, not elevated.
      {"ordinary program of the port's user", 7, UserProcess(R"(C:\Users\alice\proxy.exe)"), kAlice,
       ListenerKind::kForeign},
      {"low-integrity program of the port's user", 7, UserProcess(R"(C:\a\proxy.exe)", kAlice, kLow), kAlice,
       ListenerKind::kForeign},
      {"another user's program", 7, UserProcess(R"(C:\Users\bob\proxy.exe)", kBob), kAlice, ListenerKind::kProtected},
      {"elevated program of the port's user", 7, UserProcess(R"(C:\a\proxy.exe)", kAlice, kHigh), kAlice,
       ListenerKind::kProtected},
      {"medium-plus integrity", 7, UserProcess(R"(C:\a\proxy.exe)", kAlice, kMediumPlus), kAlice,
       ListenerKind::kProtected},
      {"integrity unknown", 7, ProcessFacts{R"(C:\a\proxy.exe)", 1, false, kAlice, std::nullopt}, kAlice,
       ListenerKind::kProtected},
      {"user unknown", 7, ProcessFacts{R"(C:\a\proxy.exe)", 1, false, std::nullopt, kMedium}, kAlice,
       ListenerKind::kProtected},
      {"nobody to compare with", 7, UserProcess(R"(C:\a\proxy.exe)"), std::nullopt, ListenerKind::kProtected},
      {"empty expected user", 7, ProcessFacts{R"(C:\a\proxy.exe)", 1, false, "", kMedium}, "",
       ListenerKind::kProtected},
      // The system is protected whoever asks.
      {"session 0", 7, ProcessFacts{R"(C:\tools\svc.exe)", 0, false, kAlice, kMedium}, kAlice,
       ListenerKind::kProtected},
      {"system account in a user session", 7, ProcessFacts{R"(C:\tools\agent.exe)", 1, true, "S-1-5-18", kSystem},
       "S-1-5-18", ListenerKind::kProtected},
      {"image in the Windows folder", 7, UserProcess(R"(c:\windows\System32\notepad.exe)"), kAlice,
       ListenerKind::kProtected},
      {"folder named like Windows", 7, UserProcess(R"(C:\WindowsApps2\x.exe)"), kAlice, ListenerKind::kForeign},
      {"unknown session", 7, ProcessFacts{R"(C:\a.exe)", std::nullopt, false, kAlice, kMedium}, kAlice,
       ListenerKind::kProtected},
      {"unknown account", 7, ProcessFacts{R"(C:\a.exe)", 1, std::nullopt, kAlice, kMedium}, kAlice,
       ListenerKind::kProtected},
      {"name unreadable, ordinary program of the user", 7, ProcessFacts{std::nullopt, 2, false, kAlice, kMedium},
       kAlice, ListenerKind::kForeign},
      {"process that could not be opened (pid 0 as Wine reports it)", 0, ProcessFacts{}, kAlice,
       ListenerKind::kProtected},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ClassifyListener(c.pid, kSelf, c.facts, kPolicy, c.expected_user), c.kind) << c.what;
  // A product installed deep down is recognised when the trusted path is that deep too.
  const std::string deep = R"(C:\)" + std::string(300, 'd') + R"(\vexaapp.exe)";
  // Long paths are compared in full rather than refused for length, so a deep trusted path matches
  // an identical deep image.
  EXPECT_EQ(ClassifyListener(7, kSelf, UserProcess(deep), OwnershipPolicy{"vexaapp", deep, ""}, kAlice),
            ListenerKind::kProduct);
}

TEST(ProcessNameMatchesProduct, TrimsAndIgnoresCase) {
  // Surrounding spaces and case are ignored, and the product name is matched against the image
  // name without ".exe". ImageFileName keeps what follows the last separator of either kind.
  EXPECT_TRUE(processNameMatchesProduct(" VexaApp.exe ", "vexaapp"));
  EXPECT_FALSE(processNameMatchesProduct("vexa.exe", "vexaapp"));
  EXPECT_EQ(ImageFileName(R"(C:\a\b\vexaapp.exe)"), "vexaapp.exe");
  EXPECT_EQ(ImageFileName("/usr/bin/core"), "core");
}

// Processes by pid; each open hands out a handle to the process the pid names at that
// moment, and a termination ends the process of that handle.
class FakeProcessTable final : public ProcessTable {
 public:
  // Returned for every port asked about; asked_ports records which ports were asked.
  std::optional<uint32_t> listener;
  std::map<uint32_t, ProcessFacts> processes;
  std::optional<std::string> console_user = kAlice;
  bool opens_for_termination = true;  // false: opening with the terminate right fails
  bool kill_succeeds = true;
  std::vector<std::string> terminated;  // image paths of the processes ended
  std::vector<ProcessAccess> opens;
  std::vector<int> asked_ports;
  std::function<void()> after_open;  // e.g. the pid being reused by another process

  std::optional<uint32_t> getListeningPID(int port) override {
    asked_ports.push_back(port);
    return listener;
  }
  // An unknown pid, or a terminate request while opens_for_termination is false, returns no
  // handle. The handle copies the facts before after_open runs, so a later change to processes
  // cannot alter what the handle holds.
  std::unique_ptr<HeldProcess> OpenProcess(uint32_t pid, ProcessAccess access) override {
    opens.push_back(access);
    auto it = processes.find(pid);
    if (it == processes.end()) return nullptr;
    if (access == ProcessAccess::kQueryAndTerminate && !opens_for_termination) return nullptr;
    auto held = std::make_unique<Held>(*this, it->second, access == ProcessAccess::kQueryAndTerminate);
    if (after_open) after_open();
    return held;
  }
  std::optional<std::string> ActiveConsoleUser() override { return console_user; }
  uint32_t CurrentProcessId() override { return kSelf; }

 private:
  // Terminate fails without the terminate right or when kill_succeeds is false. On success it
  // records the image path, or "?" for an unnamed process.
  struct Held final : HeldProcess {
    FakeProcessTable& table;
    ProcessFacts held_facts;
    bool can_terminate;
    Held(FakeProcessTable& t, ProcessFacts f, bool c) : table(t), held_facts(std::move(f)), can_terminate(c) {}
    const ProcessFacts& Facts() const override { return held_facts; }
    bool Terminate() override {
      if (!can_terminate || !table.kill_succeeds) return false;
      table.terminated.push_back(held_facts.image_path.value_or("?"));
      return true;
    }
  };
};

struct OwnershipFixture : ::testing::Test {
  FakeProcessTable table;
  FakeClock clock;
  // Port 7897 with alice as the port file's owner.
  runtime_files::DataDirReading tick = Tick(7897, kAlice);
  PortOwnership ownership{table, clock, kPolicy};
  LogCapture log;

  static runtime_files::DataDirReading Tick(int port, std::optional<std::string> owner) {
    runtime_files::DataDirReading reading;
    reading.port = port;
    reading.port_file_owner = std::move(owner);
    return reading;
  }
  // Makes pid the table's listener and sets its facts, replacing any earlier listener.
  void Listen(uint32_t pid, ProcessFacts facts) {
    table.listener = pid;
    table.processes[pid] = std::move(facts);
  }
};

TEST_F(OwnershipFixture, OwnedOnlyByTheInstalledHostOnTheTicksPort) {
  EXPECT_FALSE(ownership.socks5PortOwnedByProduct(tick));  // nobody listens
  Listen(7, UserProcess(kPolicy.trusted_host_path));
  EXPECT_TRUE(ownership.socks5PortOwnedByProduct(tick));
  // Checking ownership opens with query access only.
  EXPECT_EQ(table.opens.back(), ProcessAccess::kQuery);  // asking needs no right to end it
  table.processes[7] = UserProcess(R"(C:\Users\eve\vexaapp.exe)");
  // A same-named program outside the trusted path is not the product.
  EXPECT_FALSE(ownership.socks5PortOwnedByProduct(tick));
  EXPECT_FALSE(ownership.socks5PortOwnedByProduct(Tick(8000, kAlice)));
  // The table is asked about the port from the tick that was passed in, not a fixed port.
  EXPECT_EQ(table.asked_ports.back(), 8000);
}

TEST_F(OwnershipFixture, EvictsAnOrdinaryProgramOfThePortFilesOwnerThroughOneHandle) {
  Listen(42, UserProcess(R"(C:\Users\alice\proxy.exe)"));
  ownership.clearForeignSocks5Listeners(tick);
  // A single open asks for both query and terminate rights, so the classification and the kill use
  // the same handle.
  EXPECT_EQ(table.opens, std::vector<ProcessAccess>{ProcessAccess::kQueryAndTerminate});
  EXPECT_EQ(table.terminated, std::vector<std::string>{R"(C:\Users\alice\proxy.exe)"});
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"[socks5] killing proxy.exe (pid=42) occupying port 7897"});
  ASSERT_EQ(clock.Slept().size(), 1u);
  // After a successful kill the service pauses 200 ms.
  EXPECT_EQ(clock.Slept()[0], std::chrono::milliseconds(200));
}

TEST_F(OwnershipFixture, APidReusedAfterTheChecksIsNotEnded) {
  Listen(42, UserProcess(R"(C:\Users\alice\proxy.exe)"));
  // Once the handle is open, pid 42 names another user's program: the handle still holds
  // the process that was checked, and only that one is ended.
  table.after_open = [this] { table.processes[42] = UserProcess(R"(C:\Users\bob\server.exe)", kBob); };
  ownership.clearForeignSocks5Listeners(tick);
  EXPECT_EQ(table.terminated, std::vector<std::string>{R"(C:\Users\alice\proxy.exe)"});
  // No second open happens, so the reused pid is never looked up again.
  EXPECT_EQ(table.opens.size(), 1u);
}

TEST_F(OwnershipFixture, WhoMayBeEvictedFollowsThePortFileOwnerElseTheConsoleUser) {
  struct Case {
    const char* what;
    std::optional<std::string> port_file_owner, console_user, listener_user;
    bool evicted;
  } cases[] = {
      {"port file of alice, alice's program", kAlice, kBob, kAlice, true},
      {"port file of alice, bob's program", kAlice, kBob, kBob, false},
      {"no port file, the console's user's program", std::nullopt, kBob, kBob, true},
      {"no port file, another user's program", std::nullopt, kBob, kAlice, false},
      {"no port file, nobody at the console", std::nullopt, std::nullopt, kAlice, false},
  };
  for (const Case& c : cases) {
    // A fresh table per case keeps earlier kills out of the count; the clock is shared.
    FakeProcessTable t;
    t.console_user = c.console_user;
    t.listener = 42;
    t.processes[42] = ProcessFacts{R"(C:\x\proxy.exe)", 1, false, c.listener_user, kMedium};
    PortOwnership o{t, clock, kPolicy};
    o.clearForeignSocks5Listeners(Tick(7897, c.port_file_owner));
    EXPECT_EQ(t.terminated.size(), c.evicted ? 1u : 0u) << c.what;
  }
}

TEST_F(OwnershipFixture, AProcessThatCannotBeOpenedToBeEndedIsLeftAlone) {
  Listen(43, UserProcess(R"(C:\Users\alice\proxy.exe)"));
  table.opens_for_termination = false;
  ownership.clearForeignSocks5Listeners(tick);
  EXPECT_TRUE(table.terminated.empty());
  // When the terminate-right open fails, the refusal is logged as protected with the name
  // "(unknown)", although the image path is known.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"[socks5] not evicting protected pid=43 (unknown) on port 7897"});
}

TEST_F(OwnershipFixture, UnnamedListenerUsesTheShortLineAndAFailedKillIsLogged) {
  Listen(43, ProcessFacts{std::nullopt, 3, false, kAlice, kMedium});
  table.kill_succeeds = false;
  ownership.clearForeignSocks5Listeners(tick);
  // An unnamed listener gets the line without a name. A failed kill adds a second line.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"[socks5] killing pid=43 occupying port 7897",
                                                   "[socks5] failed to kill pid=43 on port 7897"}));
  // No pause follows a failed kill.
  EXPECT_TRUE(clock.Slept().empty());
}

TEST_F(OwnershipFixture, NeverEndsItselfTheHostAnImpostorTheSystemAnotherUserOrAnElevatedProgram) {
  const std::pair<uint32_t, ProcessFacts> listeners[] = {
      {kSelf, UserProcess(R"(C:\Program Files\Vexa\vexahelper.exe)")},
      {7, UserProcess(kPolicy.trusted_host_path)},
      {8, UserProcess(R"(C:\Users\eve\vexaapp.exe)")},
      {9, ProcessFacts{R"(C:\Windows\System32\svchost.exe)", 0, true, "S-1-5-18", kSystem}},
      {10, UserProcess(R"(C:\Users\bob\game.exe)", kBob)},
      {11, UserProcess(R"(C:\Users\alice\admin-tool.exe)", kAlice, kHigh)},
  };
  for (const auto& [pid, facts] : listeners) {
    Listen(pid, facts);
    ownership.clearForeignSocks5Listeners(tick);
  }
  EXPECT_TRUE(table.terminated.empty());
  // Only the other user's program and the elevated one are expected to log the "not evicting
  // protected" line.
  EXPECT_EQ(log.Count("[socks5] not evicting protected pid=10 (game.exe) on port 7897"), 1);
  EXPECT_EQ(log.Count("[socks5] not evicting protected pid=11 (admin-tool.exe) on port 7897"), 1);
}

TEST_F(OwnershipFixture, RefusalsAreLoggedOncePerPortChange) {
  Listen(9, ProcessFacts{R"(C:\Windows\System32\svchost.exe)", 0, true, "S-1-5-18", kSystem});
  for (int i = 0; i < 3; ++i) ownership.clearForeignSocks5Listeners(tick);
  // Three ticks on the same port log the refusal once.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"[socks5] not evicting protected pid=9 (svchost.exe) on port 7897"});
  ownership.clearForeignSocks5Listeners(Tick(7898, kAlice));
  // A new port logs the refusal again.
  EXPECT_EQ(log.Count("not evicting protected pid=9 (svchost.exe) on port 7898"), 1);

  log.Clear();
  table.processes[9] = UserProcess(R"(C:\Users\eve\vexaapp.exe)");
  ownership.clearForeignSocks5Listeners(Tick(7898, kAlice));
  ownership.clearForeignSocks5Listeners(Tick(7898, kAlice));
  // An impostor gets a "not trusting" line instead, also logged only once for repeated ticks on
  // the same port.
  EXPECT_EQ(log.Count("[socks5] not trusting vexaapp.exe (pid=9) on port 7898"), 1);
  EXPECT_TRUE(table.terminated.empty());
}

}  // namespace
}  // namespace vexa::helper::supervision
