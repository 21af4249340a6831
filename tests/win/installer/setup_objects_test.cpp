// The setup's objects under Wine: its lock against names a user created first and against
// a running setup, the close request every host watches, and the hosts counted by the
// program they run. (Wine has no private namespaces: the lock is the owner-checked
// global mutex alone here.)
#include "installer/setup_objects/setup_objects_win.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "common/win/host_close_request.h"
#include "common/win/reg_key.h"
#include "common/win/security_descriptor.h"
#include "tests/win/host/process_fixture.h"

namespace vexa::setup {
namespace {

namespace fs = std::filesystem;

TEST(SetupLock, ASecondSetupIsBusyWhileTheFirstHoldsTheLock) {
  SetupLockClaim first = ClaimSetupLock();
  ASSERT_EQ(first.outcome, SetupLock::kHeld) << std::string(first.detail.begin(), first.detail.end());
  SetupLockClaim second = ClaimSetupLock();
  EXPECT_EQ(second.outcome, SetupLock::kBusy);
  EXPECT_TRUE(second.held.empty());
  first.held.clear();
  EXPECT_EQ(ClaimSetupLock().outcome, SetupLock::kHeld) << "the lock goes with its holder";
}

// A user created the name first: with the access list of its choosing, or refusing
// everyone. Neither is a running setup.
TEST(SetupLock, ANameAUserCreatedFirstDoesNotStopTheSetup) {
  for (const wchar_t* sddl : {L"D:(A;;GA;;;WD)", L"D:P"}) {
    win::SecurityDescriptor squat(sddl);
    HANDLE squatted = CreateMutexW(squat.attributes(), FALSE, kSetupMutexName);
    ASSERT_NE(squatted, nullptr);
    SetupLockClaim claim = ClaimSetupLock();
    EXPECT_NE(claim.outcome, SetupLock::kBusy) << sddl << ": " << std::string(claim.detail.begin(), claim.detail.end());
    claim.held.clear();
    CloseHandle(squatted);
  }
}

TEST(HostsClose, TheRequestRaisesTheValueEveryHostWatches) {
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, win::kHostControlKey);
  ASSERT_EQ(RequestHostsClose(), ERROR_SUCCESS);
  ASSERT_EQ(RequestHostsClose(), ERROR_SUCCESS);
  win::RegKey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, win::kHostControlKey, KEY_QUERY_VALUE), ERROR_SUCCESS);
  DWORD request = 0;
  ASSERT_EQ(key.ReadDword(win::kCloseRequestValue, &request), ERROR_SUCCESS);
  EXPECT_EQ(request, 2u);
  key.Close();
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, win::kHostControlKey);
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, win::kHostControlKey);
}

// Hosts are counted by the program they run, in the install folder: a program of the
// same name elsewhere is not one.
TEST(HostsClose, RunningHostsAreCountedByTheirProgramsPath) {
  host::testing::Sandbox sandbox;
  fs::create_directories(sandbox.install());
  fs::create_directories(sandbox.root() / "elsewhere");
  const fs::path sleeper = host::testing::TestBinaryFolder() / "setup_objects_sleeper.exe";
  const fs::path host = sandbox.install() / "vexaapp.exe";
  fs::copy_file(sleeper, host);
  fs::copy_file(sleeper, sandbox.root() / "elsewhere" / "vexaapp.exe");
  wchar_t full[MAX_PATH];
  GetFullPathNameW(host.wstring().c_str(), MAX_PATH, full, nullptr);
  {
    host::testing::RunningProcess other(sandbox.root() / "elsewhere" / "vexaapp.exe", L"", sandbox.Environment(),
                                        sandbox.root());
    ASSERT_TRUE(other.started());
    EXPECT_EQ(CountRunningHosts(full), 0);
    host::testing::RunningProcess running(host, L"", sandbox.Environment(), sandbox.root());
    ASSERT_TRUE(running.started());
    EXPECT_TRUE(host::testing::WaitUntil([&] { return CountRunningHosts(full) == 1; }));
  }
  EXPECT_TRUE(host::testing::WaitUntil([&] { return CountRunningHosts(full) == 0; }));
}

}  // namespace
}  // namespace vexa::setup
