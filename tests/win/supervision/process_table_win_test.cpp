/*
 * Checks the Windows process table, port eviction, the loopback-exemption record and the
 * network-isolation binding against the live system, using this process's own token as the
 * reference. Several tests start suspended child processes (cmd.exe or a copy of this test
 * program) so they can be named, opened with chosen rights and ended without running any of their
 * code. Where Wine behaves differently from Windows, the tests accept both outcomes. Child
 * processes are ended and the exemption record is put back before each test returns.
 */
#include "helper/supervision/process_table_win.h"

#include <sddl.h>

#include "tests/win/supervision/loopback_listener_win.h"

#include <gtest/gtest.h>

#include "helper/logging/log.h"
#include "helper/supervision/loopback_exemption.h"
#include "helper/supervision/network_isolation_win.h"
#include "helper/supervision/port_ownership.h"

namespace vexa::helper::supervision {
namespace {

// ASCII-lowercases a copy so that image names compare without regard to case; the cast to unsigned
// char keeps bytes above 127 from reaching tolower as negative values.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// This process's own token, read directly: the reference for what the table reports.
struct OwnToken {
  std::string user;
  DWORD session = 0;
  DWORD integrity = 0;
  // Each query uses EXPECT rather than ASSERT because ASSERT cannot return from a constructor, so
  // a failed query leaves its field at the default; the 512-byte buffer is reused for the user SID
  // and then for the integrity label.
  OwnToken() {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    BYTE buffer[512];
    DWORD size = 0;
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size));
    char* text = nullptr;
    EXPECT_TRUE(ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text));
    // If the conversion failed, text is still null and user falls back to empty, which the caller
    // asserts against.
    user = text ? text : "";
    LocalFree(text);
    EXPECT_TRUE(GetTokenInformation(token, TokenSessionId, &session, sizeof session, &size));
    EXPECT_TRUE(GetTokenInformation(token, TokenIntegrityLevel, buffer, sizeof buffer, &size));
    PSID label = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buffer)->Label.Sid;
    // The integrity level is the last sub-authority of the label SID, so the count minus one
    // indexes it.
    integrity = *GetSidSubAuthority(label, *GetSidSubAuthorityCount(label) - 1);
    CloseHandle(token);
  }
};

TEST(WinProcessTable, DescribesItselfThroughItsToken) {
  WinProcessTable table;
  EXPECT_EQ(table.CurrentProcessId(), GetCurrentProcessId());
  // kQuery opens the process only to read facts; the user, session and integrity read from its
  // token must match what OwnToken reads directly.
  auto held = table.OpenProcess(GetCurrentProcessId(), ProcessAccess::kQuery);
  ASSERT_TRUE(held);
  const ProcessFacts& self = held->Facts();
  ASSERT_TRUE(self.image_path);
  EXPECT_EQ(Lower(std::string(ImageFileName(*self.image_path))), "supervision_win_tests.exe");
  // getProcessName and the opened handle's facts must agree on the bare file name.
  EXPECT_EQ(getProcessName(GetCurrentProcessId()), std::string(ImageFileName(*self.image_path)));

  const OwnToken own;
  ASSERT_FALSE(own.user.empty());
  EXPECT_EQ(self.user, own.user);
  EXPECT_EQ(self.session_id, own.session);
  EXPECT_EQ(self.integrity, own.integrity);
  EXPECT_EQ(self.system_account, false);
  // The console's user is the one signed in: this test's user here.
  EXPECT_EQ(table.ActiveConsoleUser(), own.user);
}

TEST(WinProcessTable, NamesAndTerminatesAnotherProcess) {
  wchar_t windows[MAX_PATH];
  // GetSystemDirectoryW returns the length without the terminator, so the wstring takes exactly n
  // characters.
  UINT n = GetSystemDirectoryW(windows, MAX_PATH);
  std::wstring cmd = std::wstring(windows, n) + L"\\cmd.exe";
  std::wstring line = L"\"" + cmd + L"\" /c exit 0";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CREATE_SUSPENDED keeps cmd.exe from running its exit before the table can open and end it.
  ASSERT_TRUE(
      CreateProcessW(cmd.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi));
  WinProcessTable table;
  EXPECT_EQ(Lower(getProcessName(pi.dwProcessId).value_or("")), "cmd.exe");
  auto queried = table.OpenProcess(pi.dwProcessId, ProcessAccess::kQuery);
  ASSERT_TRUE(queried);
  EXPECT_FALSE(queried->Terminate()) << "opened without the right to end it";
  auto held = table.OpenProcess(pi.dwProcessId, ProcessAccess::kQueryAndTerminate);
  ASSERT_TRUE(held);
  const ProcessFacts& facts = held->Facts();
  ASSERT_TRUE(facts.image_path);
  EXPECT_EQ(facts.user, OwnToken().user);
  // An image inside the Windows folder is never evicted.
  wchar_t folder[MAX_PATH];
  UINT m = GetSystemWindowsDirectoryW(folder, MAX_PATH);
  std::string windows_folder(folder, folder + m);  // ASCII under the test prefix
  // cmd.exe sits in the system directory inside the Windows folder, so IsProtectedProcess must
  // flag it when that folder is passed.
  EXPECT_TRUE(IsProtectedProcess(facts, windows_folder));

  EXPECT_TRUE(held->Terminate());
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  // The child never ran, so exit code 1 can only come from Terminate.
  EXPECT_EQ(code, 1u);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // A pid expected to name no process: both opening and naming must return empty.
  EXPECT_FALSE(table.OpenProcess(0xFFFFFFF0u, ProcessAccess::kQueryAndTerminate));
  EXPECT_FALSE(getProcessName(0xFFFFFFF0u));
}

// The real process binding, with the listener answered by the test: Wine reports no
// owning process for a listener.
class ListenerIs final : public ProcessTable {
 public:
  explicit ListenerIs(uint32_t pid) : pid_(pid) {}
  // Every port reports pid_, so the eviction logic sees the chosen child as the listener whatever
  // is actually bound.
  std::optional<uint32_t> getListeningPID(int) override { return pid_; }
  std::unique_ptr<HeldProcess> OpenProcess(uint32_t pid, ProcessAccess access) override {
    return real_.OpenProcess(pid, access);
  }
  std::optional<std::string> ActiveConsoleUser() override { return real_.ActiveConsoleUser(); }
  uint32_t CurrentProcessId() override { return real_.CurrentProcessId(); }

 private:
  // Every other call goes to the real table, so opening, facts and termination act on real
  // processes.
  WinProcessTable real_;
  uint32_t pid_;
};

// Keeps eviction from waiting: Now stays fixed, sleeps return at once, and WaitFor reports only
// whether the signal is already set.
class NoPauses final : public Clock {
 public:
  time_point Now() override { return {}; }
  void SleepFor(duration) override {}
  bool WaitFor(const OneShot& signal, duration) override { return signal.IsSet(); }
};

// A copy of this program, suspended, listening (as far as the table says) on the port
// whose file this user wrote: ended only when it is not elevated. Wine runs every program
// elevated, so there it must survive.
TEST(WinPortEviction, AProgramOfThePortsUserIsEndedOnlyWhenNotElevated) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  // The command line is harmless, and the copy stays suspended in any case, so none of its code
  // runs.
  std::wstring line = L"\"" + std::wstring(self) + L"\" --gtest_list_tests";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi));
  const OwnToken own;
  // Above medium integrity counts as elevated; this picks which branch of the expectations below
  // applies.
  const bool elevated = own.integrity > kMediumIntegrity;

  ListenerIs table(pi.dwProcessId);
  NoPauses clock;
  wchar_t folder[MAX_PATH];
  UINT m = GetSystemWindowsDirectoryW(folder, MAX_PATH);
  PortOwnership ownership(table, clock,
                          OwnershipPolicy{"vexaapp", R"(C:\nowhere\vexaapp.exe)", std::string(folder, folder + m)});
  runtime_files::DataDirReading tick;
  tick.port = 7897;
  // The port file's owner is this user, which is the case the test title covers.
  tick.port_file_owner = own.user;
  std::vector<std::string> logged;
  // The sink is swapped only around the call so that exactly the eviction's log lines are
  // captured, then the previous sink is restored.
  LogSink previous = SetLogSink([&](std::string_view l) { logged.emplace_back(l); });
  ownership.clearForeignSocks5Listeners(tick);
  SetLogSink(std::move(previous));

  // Either branch logs exactly one line: a refusal or a kill.
  ASSERT_EQ(logged.size(), 1u);
  const std::string pid = std::to_string(pi.dwProcessId);
  if (elevated) {
    EXPECT_EQ(logged[0], "[socks5] not evicting protected pid=" + pid + " (supervision_win_tests.exe) on port 7897");
    // 500 ms without the child exiting shows the elevated child survived.
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 500), static_cast<DWORD>(WAIT_TIMEOUT))
        << "an elevated program was ended";
  } else {
    EXPECT_EQ(logged[0], "[socks5] killing supervision_win_tests.exe (pid=" + pid + ") occupying port 7897");
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  }
  // The child is ended here whichever branch ran, so no suspended copy outlives the test.
  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

TEST(WinProcessTable, FindsALoopbackListenerInTheTable) {
  // The listener binds loopback with port 0 so the system picks a free port; port() stays 0 if any
  // setup step failed.
  vexa::helper::supervision::testing::LoopbackListener listener;
  const int port = listener.port();
  ASSERT_NE(port, 0);

  WinProcessTable table;
  auto pid = table.getListeningPID(port);
  ASSERT_TRUE(pid.has_value());
  // Windows names this process; Wine reports pid 0 for every row.
  EXPECT_TRUE(*pid == GetCurrentProcessId() || *pid == 0) << *pid;
  // After Close the port has no listener, so the table must stop reporting it; the socket is not
  // inheritable, so no child can keep it open.
  listener.Close();
  EXPECT_FALSE(table.getListeningPID(port).has_value());
}

TEST(WinNetworkIsolation, MissingFunctionsAreAnErrorNotACrash) {
  WinNetworkIsolation isolation;
  WinExemptionRecord record;
  // On Windows this may succeed; only a failure is checked, and it must come back as a Status
  // naming the DLL.
  vexa::Status status = enableAllUwpLoopback(isolation, record);
  if (!status) {  // Wine has no network isolation functions
    EXPECT_NE(status.error().message.find("firewallapi.dll"), std::string::npos) << status.error().message;
  }
}

// The record of the exemptions the service added, in the prefix's registry: what the
// uninstall reads back to take exactly those away again.
TEST(WinExemptionRecord, KeepsTheAddedContainersUntilCleared) {
  WinExemptionRecord record;
  // Whatever the record held before is saved so it can be put back at the end.
  const std::vector<std::string> before = record.Added();
  const std::vector<std::string> sids{"S-1-15-2-1-2-3-4-5-6-7", "S-1-15-2-9-8-7-6-5-4-3"};
  ASSERT_TRUE(record.SetAdded(sids));
  EXPECT_EQ(record.Added(), sids);
  // An empty list clears the record.
  ASSERT_TRUE(record.SetAdded({}));
  EXPECT_TRUE(record.Added().empty());
  // If nothing was recorded before, the record's key is deleted so the prefix's registry is left
  // as found.
  if (before.empty())
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\vexaapp\\LoopbackExemption");
  else
    ASSERT_TRUE(record.SetAdded(before));
}

}  // namespace
}  // namespace vexa::helper::supervision
