// The service's command line against the prefix's real service manager: install on a
// clean prefix, reinstall while it runs, status, uninstall, and a build without a
// product name. Every test removes the service it installed.
#include <windows.h>
#include <tlhelp32.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <string>
#include <vector>

#include "tests/win/helper/run_process.h"
#include "tests/win/helper/temp_folder.h"

namespace {

using vexa::helper::testing::ProcessResult;
using vexa::helper::testing::RunProcess;
using vexa::helper::testing::WindowsPath;

constexpr const wchar_t* kServiceName = L"com.vexalabs.vexahelper";
constexpr const wchar_t* kEventSource =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\com.vexalabs.vexahelper";

class Sc {
 public:
  explicit Sc(SC_HANDLE h) : h_(h) {}
  Sc(const Sc&) = delete;
  Sc& operator=(const Sc&) = delete;
  ~Sc() {
    if (h_) CloseServiceHandle(h_);
  }
  SC_HANDLE Get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

Sc OpenServiceHandle(DWORD access) {
  Sc scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return Sc(nullptr);
  return Sc(OpenServiceW(scm.Get(), kServiceName, access));
}

SERVICE_STATUS_PROCESS StatusOf(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  EXPECT_TRUE(
      QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status, &needed));
  return status;
}

void CALLBACK OnStatusChange(void*) {}

// Waits for the service to reach `state` through the manager's change notification
// (bounded, so that a hang fails the test instead of blocking the run).
bool WaitForState(SC_HANDLE service, DWORD state) {
  const DWORD mask = state == SERVICE_RUNNING ? SERVICE_NOTIFY_RUNNING : SERVICE_NOTIFY_STOPPED;
  const ULONGLONG deadline = GetTickCount64() + 15000;
  while (StatusOf(service).dwCurrentState != state) {
    SERVICE_NOTIFYW notify{};
    notify.dwVersion = SERVICE_NOTIFY_STATUS_CHANGE;
    notify.pfnNotifyCallback = reinterpret_cast<PFN_SC_NOTIFY_CALLBACK>(OnStatusChange);
    DWORD rc = NotifyServiceStatusChangeW(service, mask, &notify);
    if (rc != ERROR_SUCCESS) {
      ADD_FAILURE() << "NotifyServiceStatusChangeW: " << rc;
      return false;
    }
    if (notify.dwNotificationStatus == ERROR_SUCCESS && notify.ServiceStatus.dwCurrentState == state) return true;
    ULONGLONG now = GetTickCount64();
    if (now >= deadline) return false;
    // The callback runs as an APC of this thread: wake when it has.
    SleepEx(static_cast<DWORD>(deadline - now), TRUE);
  }
  return true;
}

bool EventSourceExists() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEventSource, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Removes whatever registration a test left, without the program under test.
void RemoveService() {
  Sc service = OpenServiceHandle(SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
  if (service) {
    SERVICE_STATUS status{};
    if (ControlService(service.Get(), SERVICE_CONTROL_STOP, &status)) WaitForState(service.Get(), SERVICE_STOPPED);
    DeleteService(service.Get());
  }
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, kEventSource);
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, kEventSource);
}

// Waits until no process of the program under test runs any more. A service that
// reports "stopped" may still be ending its process; no test may start a program while
// Wine is still taking a service process down.
void WaitForServiceProcessesToEnd() {
  const std::wstring image = L"vexahelper.exe";
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
    if (_wcsicmp(entry.szExeFile, image.c_str()) != 0) continue;
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID);
    if (!process) continue;  // already gone
    EXPECT_EQ(WaitForSingleObject(process, 15000), static_cast<DWORD>(WAIT_OBJECT_0))
        << "vexahelper.exe pid " << entry.th32ProcessID << " still runs";
    CloseHandle(process);
  }
  CloseHandle(snapshot);
}

class ServiceCommand : public ::testing::Test {
 protected:
  void SetUp() override { RemoveService(); }
  void TearDown() override {
    RemoveService();
    WaitForServiceProcessesToEnd();
  }

  static std::wstring Exe() { return WindowsPath(VEXAHELPER_EXE); }
  static ProcessResult run(const std::wstring& args) { return RunProcess(L"\"" + Exe() + L"\" " + args); }
};

TEST_F(ServiceCommand, InstallRegistersStartsAndReportsSuccess) {
  ProcessResult r = run(L"install");
  EXPECT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_EQ(r.out, "✅ service installed and started\n");

  Sc service = OpenServiceHandle(SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
  ASSERT_TRUE(service) << GetLastError();
  std::vector<BYTE> buffer(8192);
  DWORD needed = 0;
  ASSERT_TRUE(QueryServiceConfigW(service.Get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()),
                                  static_cast<DWORD>(buffer.size()), &needed));
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  EXPECT_EQ(config->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(std::wstring(config->lpBinaryPathName), L"\"" + Exe() + L"\" daemon");
  EXPECT_EQ(std::wstring(config->lpDisplayName), L"vexaapp helper");
  EXPECT_EQ(std::wstring(config->lpServiceStartName), L"LocalSystem");

  std::vector<BYTE> desc_buffer(1024);
  ASSERT_TRUE(QueryServiceConfig2W(service.Get(), SERVICE_CONFIG_DESCRIPTION, desc_buffer.data(),
                                   static_cast<DWORD>(desc_buffer.size()), &needed));
  EXPECT_EQ(std::wstring(reinterpret_cast<SERVICE_DESCRIPTIONW*>(desc_buffer.data())->lpDescription),
            L"vexaapp helper");
  EXPECT_TRUE(EventSourceExists());
  EXPECT_TRUE(WaitForState(service.Get(), SERVICE_RUNNING));

  // Recovery: restarts after a crash. Wine accepts the failure actions but keeps none
  // (it answers this query with ERROR_INVALID_LEVEL); Windows reads them back.
  std::vector<BYTE> failure_buffer(1024);
  if (QueryServiceConfig2W(service.Get(), SERVICE_CONFIG_FAILURE_ACTIONS, failure_buffer.data(),
                           static_cast<DWORD>(failure_buffer.size()), &needed)) {
    auto* failure = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(failure_buffer.data());
    EXPECT_EQ(failure->dwResetPeriod, 86400u);
    ASSERT_EQ(failure->cActions, 3u);
    for (DWORD i = 0; i < failure->cActions; ++i) EXPECT_EQ(failure->lpsaActions[i].Type, SC_ACTION_RESTART);
    EXPECT_EQ(failure->lpsaActions[0].Delay, 5000u);
  } else {
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_LEVEL)) << "the failure actions could not be read";
  }
}

TEST_F(ServiceCommand, InstallWhileRunningReplacesTheRunningService) {
  ASSERT_EQ(run(L"install").exit_code, 0u);
  DWORD first_pid = 0;
  {
    Sc service = OpenServiceHandle(SERVICE_QUERY_STATUS);
    ASSERT_TRUE(WaitForState(service.Get(), SERVICE_RUNNING));
    first_pid = StatusOf(service.Get()).dwProcessId;
  }
  ProcessResult again = run(L"install");
  EXPECT_EQ(again.exit_code, 0u) << again.err;
  EXPECT_EQ(again.out, "✅ service installed and started\n");
  Sc service = OpenServiceHandle(SERVICE_QUERY_STATUS);
  ASSERT_TRUE(service);
  ASSERT_TRUE(WaitForState(service.Get(), SERVICE_RUNNING));
  EXPECT_NE(StatusOf(service.Get()).dwProcessId, first_pid);  // a new service process
}

TEST_F(ServiceCommand, DaemonStatusFollowsTheServiceState) {
  ASSERT_EQ(run(L"install").exit_code, 0u);
  {
    Sc service = OpenServiceHandle(SERVICE_QUERY_STATUS);
    ASSERT_TRUE(WaitForState(service.Get(), SERVICE_RUNNING));
  }
  ProcessResult running = run(L"daemon status");
  EXPECT_EQ(running.exit_code, 0u) << running.err;
  EXPECT_EQ(running.out + running.err, "");

  ProcessResult other = run(L"daemon restart");
  EXPECT_EQ(other.exit_code, 0u);
  EXPECT_EQ(other.out + other.err, "");

  {
    Sc service = OpenServiceHandle(SERVICE_STOP | SERVICE_QUERY_STATUS);
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service.Get(), SERVICE_CONTROL_STOP, &status));
    ASSERT_TRUE(WaitForState(service.Get(), SERVICE_STOPPED));  // the program's Stop returned
  }
  ProcessResult stopped = run(L"daemon status");
  EXPECT_EQ(stopped.exit_code, 1u);
  EXPECT_EQ(stopped.out, "");
  EXPECT_EQ(stopped.err, "服务未运行\n");
}

TEST_F(ServiceCommand, UninstallStopsAndRemovesTheService) {
  ASSERT_EQ(run(L"install").exit_code, 0u);
  ProcessResult r = run(L"uninstall");
  EXPECT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_EQ(r.out, "✅ service stopped and uninstalled\n");
  EXPECT_FALSE(OpenServiceHandle(SERVICE_QUERY_STATUS));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_FALSE(EventSourceExists());

  ProcessResult again = run(L"uninstall");
  EXPECT_EQ(again.exit_code, 1u);
  EXPECT_EQ(again.err.rfind("uninstall failed: ", 0), 0u) << again.err;

  ProcessResult status = run(L"daemon status");
  EXPECT_EQ(status.exit_code, 1u);
  EXPECT_NE(status.err, "");
}

TEST_F(ServiceCommand, UninstallSucceedsOnceTheServiceIsDeletedEvenIfItsEventSourceStays) {
  ASSERT_EQ(run(L"install").exit_code, 0u);
  // A subkey keeps the source's key from being deleted.
  HKEY blocker = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kEventSource) + L"\\blocker").c_str(), 0, nullptr, 0,
                            KEY_READ, nullptr, &blocker, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(blocker);

  ProcessResult r = run(L"uninstall --log-level info");
  EXPECT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_EQ(r.out, "✅ service stopped and uninstalled\n");
  EXPECT_NE(r.err.find("warning: the service was removed but its event-log source was not"), std::string::npos)
      << r.err;
  EXPECT_FALSE(OpenServiceHandle(SERVICE_QUERY_STATUS));
  EXPECT_TRUE(EventSourceExists());
}

// A copy of the program in a folder every user may modify (what a folder at the root of
// a drive, or a user's own folder, gives ordinary users): "install" refuses it before
// touching any registration, and the daemon refuses to start from it. Wine keeps the
// folder's access list as Unix permission bits: "Everyone may modify" is what it shows
// for a folder others may write.
TEST_F(ServiceCommand, AProgramInAFolderUsersMayModifyIsNeitherInstalledNorRun) {
  vexa::helper::testing::TempFolder folder(L"vexa-open-folder");
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;WD)", SDDL_REVISION_1, &sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  ASSERT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t*>(folder.Path().c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(sd);
  const std::wstring copy = folder.Path() + L"\\vexahelper.exe";
  ASSERT_TRUE(CopyFileW(Exe().c_str(), copy.c_str(), FALSE));

  ProcessResult install = RunProcess(L"\"" + copy + L"\" install");
  EXPECT_EQ(install.exit_code, 1u);
  EXPECT_EQ(install.err.rfind("install refused: ", 0), 0u) << install.err;
  EXPECT_NE(install.err.find("(S-1-1-0) may add files to"), std::string::npos) << install.err;
  EXPECT_NE(install.err.find("vexa-open-folder"), std::string::npos) << install.err;
  EXPECT_EQ(install.out, "");
  EXPECT_FALSE(OpenServiceHandle(SERVICE_QUERY_STATUS)) << "the refused program was registered";

  ProcessResult daemon = RunProcess(L"\"" + copy + L"\" daemon");
  EXPECT_NE(daemon.err.find("the program's folder can be changed by accounts other than SYSTEM"), std::string::npos)
      << daemon.err;

  // The same program from a folder only administrators may change installs.
  ASSERT_EQ(run(L"install").exit_code, 0u);
}

TEST_F(ServiceCommand, CommandLineErrorsAreFatal) {
  ProcessResult r = run(L"--no-such-option");
  EXPECT_EQ(r.exit_code, 1u);
  EXPECT_NE(r.err, "");
  ProcessResult version = run(L"--version");
  EXPECT_EQ(version.exit_code, 0u);
  EXPECT_EQ(version.out, "1.0\n");
}

TEST_F(ServiceCommand, BuildWithoutProductNameRefusesToRun) {
  ProcessResult r = RunProcess(L"\"" + WindowsPath(VEXAHELPER_BLANK_PRODUCT_EXE) + L"\" install");
  EXPECT_EQ(r.exit_code, 1u);
  EXPECT_NE(r.err.find("product name was not set at build time"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(OpenServiceHandle(SERVICE_QUERY_STATUS));  // nothing was installed
}

}  // namespace
