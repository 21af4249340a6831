// "ensureHelperService" against the service manager of the test's Wine prefix, with a
// stand-in service program beside this binary under the name the host looks for.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/os_integration/channels.h"
#include "host/os_integration/helper_service.h"
#include "tests/win/os_integration/channel_harness.h"

namespace vexa::osint {
namespace {

using flutter::EncodableValue;
using testing::Reply;

// The service name that RemoveService opens and deletes before and after each test, so every test
// begins with no service installed.
constexpr wchar_t kServiceName[] = L"com.vexalabs.vexahelper";

// GetModuleFileNameW(nullptr, ...) gives this test executable's own path. The rename test moves
// vexahelper.exe in this folder out of the way to make FindHelperExecutable fail.
std::filesystem::path OwnFolder() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(path).parent_path();
}

// Stops and removes the service, awaiting the stop (bounded) so the next test starts clean.
void RemoveService() {
  // If this ASSERT fails, it returns only from this helper and not from the calling SetUp or
  // TearDown.
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  // When no service is installed, which is the usual state before an install, the block is skipped
  // and only the manager handle is closed.
  if (SC_HANDLE service = OpenServiceW(manager, kServiceName, SERVICE_ALL_ACCESS)) {
    SERVICE_STATUS status = {};
    // The result is ignored. A service that is already stopped rejects the control, and the loop
    // then sees SERVICE_STOPPED on its first query.
    ControlService(service, SERVICE_CONTROL_STOP, &status);
    // The signed difference survives a GetTickCount wrap. For example, a deadline of 0x00000F00
    // against a tick of 0xFFFFFF00 gives 0x1000, which is positive, so the wait continues.
    const DWORD deadline = GetTickCount() + 20000;
    while (QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED &&
           static_cast<LONG>(deadline - GetTickCount()) > 0) {
      Sleep(10);
    }
    // DeleteService runs even if the stop timed out; the manager removes the entry only once the
    // service is stopped and its handles are closed.
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    DeleteService(service);
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
}

class HelperServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RemoveService();
    // The process id in the name keeps test processes that share this folder apart. Removing the
    // file first means Runs() shows only this test's calls.
    runs_ = OwnFolder() / (L"helper-runs-" + std::to_wstring(GetCurrentProcessId()) + L".txt");
    std::filesystem::remove(runs_);
    SetEnvironmentVariableW(L"OSINT_FAKE_HELPER_RUNS", runs_.c_str());
    // A null value deletes the variable, so each test starts in the default mode even when an
    // earlier test set "fail".
    SetEnvironmentVariableW(L"OSINT_FAKE_HELPER_MODE", nullptr);
    RegisterVpnTunnelChannel(&ui_);
  }
  void TearDown() override {
    RemoveService();
    std::error_code ignored;
    std::filesystem::remove(runs_, ignored);
  }

  // A missing file reads as an empty string. The tests use this to show that the helper program
  // was never run.
  std::string Runs() {
    std::ifstream in(runs_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  Reply Ensure() { return ui_.Call("vexaapp/vpn_tunnel", "ensureHelperService"); }

  testing::ChannelHarness ui_;
  std::filesystem::path runs_;
};

TEST_F(HelperServiceTest, InstallsAndStartsAMissingService) {
  EXPECT_FALSE(IsHelperServiceRunning());
  ASSERT_TRUE(FindHelperExecutable().has_value());
  const Reply reply = Ensure();
  EXPECT_EQ(reply.kind, Reply::Kind::kSuccess);
  EXPECT_EQ(reply.value, EncodableValue(true));
  EXPECT_FALSE(reply.during_call);
  EXPECT_EQ(reply.thread, GetCurrentThreadId());
  EXPECT_NE(Runs().find("install"), std::string::npos);
  EXPECT_TRUE(IsHelperServiceRunning());
}

TEST_F(HelperServiceTest, RunningServiceAnswersTrueWithoutTheInstaller) {
  // The service is installed directly and the mode is then set to "fail". A true answer with an
  // empty record shows that Ensure answered from the running service and never started the
  // installer.
  ASSERT_TRUE(RunHelperElevated(L"install"));
  ASSERT_TRUE(IsHelperServiceRunning());
  std::filesystem::remove(runs_);
  SetEnvironmentVariableW(L"OSINT_FAKE_HELPER_MODE", L"fail");
  EXPECT_EQ(Ensure().value, EncodableValue(true));
  EXPECT_EQ(Runs(), "");
}

TEST_F(HelperServiceTest, InstallerThatFailsOrLeavesTheServiceStoppedAnswersFalse) {
  for (const wchar_t* mode : {L"fail", L"stopped"}) {
    SetEnvironmentVariableW(L"OSINT_FAKE_HELPER_MODE", mode);
    const Reply reply = Ensure();
    EXPECT_EQ(reply.kind, Reply::Kind::kSuccess);
    EXPECT_EQ(reply.value, EncodableValue(false)) << mode;
    EXPECT_NE(Runs().find("install"), std::string::npos) << mode;
    EXPECT_FALSE(IsHelperServiceRunning());
  }
}

TEST_F(HelperServiceTest, MissingServiceProgramAnswersFalseWithoutRunningAnything) {
  const auto helper = OwnFolder() / L"vexahelper.exe";
  const auto away = OwnFolder() / L"vexahelper.exe.away";
  // The file is renamed back before any check runs, so a failing expectation cannot leave the
  // helper missing for later tests.
  std::filesystem::rename(helper, away);
  const bool found = FindHelperExecutable().has_value();
  const Reply reply = Ensure();
  std::filesystem::rename(away, helper);
  EXPECT_FALSE(found);
  EXPECT_EQ(reply.value, EncodableValue(false));
  EXPECT_EQ(Runs(), "");
}

TEST(RunElevated, ReportsTheProgramsExitCode) {
  wchar_t cmd[MAX_PATH];
  GetSystemDirectoryW(cmd, MAX_PATH);
  const std::wstring shell = std::wstring(cmd) + L"\\cmd.exe";
  // Only exit code 0 counts as success. A program that does not exist also yields false.
  EXPECT_TRUE(RunElevated(shell, L"/c exit 0"));
  EXPECT_FALSE(RunElevated(shell, L"/c exit 3"));
  EXPECT_FALSE(RunElevated(shell + L".missing", L""));
}

}  // namespace
}  // namespace vexa::osint
