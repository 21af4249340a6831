#include "helper/supervision/process_table_win.h"

#include <sddl.h>

#include "tests/win/supervision/loopback_listener_win.h"

#include <gtest/gtest.h>

#include "helper/supervision/loopback_exemption.h"
#include "helper/supervision/network_isolation_win.h"
#include "helper/supervision/port_ownership.h"

namespace helper::supervision {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// This process's own token, read directly: the reference for what the table reports.
struct OwnToken {
  std::string user;
  DWORD session = 0;
  DWORD integrity = 0;
  OwnToken() {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    BYTE buffer[512];
    DWORD size = 0;
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size));
    char* text = nullptr;
    EXPECT_TRUE(ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text));
    user = text ? text : "";
    LocalFree(text);
    EXPECT_TRUE(GetTokenInformation(token, TokenSessionId, &session, sizeof session, &size));
    EXPECT_TRUE(GetTokenInformation(token, TokenIntegrityLevel, buffer, sizeof buffer, &size));
    PSID label = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buffer)->Label.Sid;
    integrity = *GetSidSubAuthority(label, *GetSidSubAuthorityCount(label) - 1);
    CloseHandle(token);
  }
};

TEST(WinProcessTable, DescribesItselfThroughItsToken) {
  WinProcessTable table;
  EXPECT_EQ(table.currentProcessId(), GetCurrentProcessId());
  auto held = table.openProcess(GetCurrentProcessId(), ProcessAccess::Query);
  ASSERT_TRUE(held);
  const ProcessFacts& self = held->facts();
  ASSERT_TRUE(self.imagePath);
  EXPECT_EQ(Lower(std::string(imageFileName(*self.imagePath))), "supervision_win_tests.exe");
  EXPECT_EQ(getProcessName(GetCurrentProcessId()), std::string(imageFileName(*self.imagePath)));

  const OwnToken own;
  ASSERT_FALSE(own.user.empty());
  EXPECT_EQ(self.user, own.user);
  EXPECT_EQ(self.sessionId, own.session);
  EXPECT_EQ(self.integrity, own.integrity);
  EXPECT_EQ(self.systemAccount, false);
  // The console's user is the one signed in: this test's user here.
  EXPECT_EQ(table.activeConsoleUser(), own.user);
}

TEST(WinProcessTable, NamesAndTerminatesAnotherProcess) {
  wchar_t windows[MAX_PATH];
  UINT n = GetSystemDirectoryW(windows, MAX_PATH);
  std::wstring cmd = std::wstring(windows, n) + L"\\cmd.exe";
  std::wstring line = L"\"" + cmd + L"\" /c exit 0";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(cmd.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                             nullptr, nullptr, &si, &pi));
  WinProcessTable table;
  EXPECT_EQ(Lower(getProcessName(pi.dwProcessId).value_or("")), "cmd.exe");
  auto queried = table.openProcess(pi.dwProcessId, ProcessAccess::Query);
  ASSERT_TRUE(queried);
  EXPECT_FALSE(queried->terminate()) << "opened without the right to end it";
  auto held = table.openProcess(pi.dwProcessId, ProcessAccess::QueryAndTerminate);
  ASSERT_TRUE(held);
  const ProcessFacts& facts = held->facts();
  ASSERT_TRUE(facts.imagePath);
  EXPECT_EQ(facts.user, OwnToken().user);
  // An image inside the Windows folder is never evicted.
  wchar_t folder[MAX_PATH];
  UINT m = GetSystemWindowsDirectoryW(folder, MAX_PATH);
  std::string windowsFolder(folder, folder + m);  // ASCII under the test prefix
  EXPECT_TRUE(isProtectedProcess(facts, windowsFolder));

  EXPECT_TRUE(held->terminate());
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 1u);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_FALSE(table.openProcess(0xFFFFFFF0u, ProcessAccess::QueryAndTerminate));
  EXPECT_FALSE(getProcessName(0xFFFFFFF0u));
}

TEST(WinProcessTable, FindsALoopbackListenerInTheTable) {
  supervision_test::LoopbackListener listener;
  const int port = listener.port();
  ASSERT_NE(port, 0);

  WinProcessTable table;
  auto pid = table.getListeningPID(port);
  ASSERT_TRUE(pid.has_value());
  // Windows names this process; Wine reports pid 0 for every row.
  EXPECT_TRUE(*pid == GetCurrentProcessId() || *pid == 0) << *pid;
  listener.close();
  EXPECT_FALSE(table.getListeningPID(port).has_value());
}

TEST(WinNetworkIsolation, MissingFunctionsAreAnErrorNotACrash) {
  WinNetworkIsolation isolation;
  vexa::Status status = enableAllUwpLoopback(isolation);
  if (!status) {  // Wine has no network isolation functions
    EXPECT_NE(status.error().message.find("firewallapi.dll"), std::string::npos)
        << status.error().message;
  }
}

}  // namespace
}  // namespace helper::supervision
