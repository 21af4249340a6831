#include "helper/supervision/process_table_win.h"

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

TEST(WinProcessTable, DescribesItself) {
  WinProcessTable table;
  EXPECT_EQ(table.currentProcessId(), GetCurrentProcessId());
  ProcessFacts self = table.describeProcess(GetCurrentProcessId());
  ASSERT_TRUE(self.imagePath);
  EXPECT_EQ(Lower(std::string(imageFileName(*self.imagePath))), "supervision_win_tests.exe");
  EXPECT_TRUE(self.sessionId.has_value());
  EXPECT_EQ(getProcessName(GetCurrentProcessId()), std::string(imageFileName(*self.imagePath)));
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
  ProcessFacts facts = table.describeProcess(pi.dwProcessId);
  ASSERT_TRUE(facts.imagePath);
  // An image inside the Windows folder is never evicted.
  wchar_t folder[MAX_PATH];
  UINT m = GetSystemWindowsDirectoryW(folder, MAX_PATH);
  std::string windowsFolder(folder, folder + m);  // ASCII under the test prefix
  EXPECT_TRUE(isProtectedProcess(facts, windowsFolder));

  EXPECT_TRUE(table.killProcess(pi.dwProcessId));
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 1u);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_FALSE(table.killProcess(0xFFFFFFF0u));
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
