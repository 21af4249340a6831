// vexaapp.exe from a sandboxed copy of the install folder, driven by a UI script: the
// user's proxy settings survive a killed host (the next launch restores them), a normal
// close, the end of the Windows session, a setup asking every host to close, the
// service's tick before the interface's enable, and a launch that finds its install
// folder damaged; a launch refused the mutex leaves them alone; launch at login stores
// the quoted path of an install with blanks.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>

#include "common/win/host_close_request.h"
#include "common/win/profile_proxy_backup.h"
#include "common/win/security_descriptor.h"
#include "host/os_integration/launch_at_login.h"
#include "host/os_integration/proxy_store.h"
#include "tests/win/host/process_fixture.h"
#include "installer/setup_objects/setup_objects_win.h"
#include "tests/win/os_integration/user_registry_fixture.h"

namespace vexa::osint {
namespace {

namespace fs = std::filesystem;
using host::testing::ReadFileText;
using host::testing::RunningProcess;
using host::testing::RunProcess;
using host::testing::Sandbox;
using host::testing::WaitUntil;
using testing::ReadRaw;
using testing::SetUserProxy;
using testing::Text;
using testing::UserProxyEnable;
using testing::UserProxyServer;
using testing::WriteRaw;

constexpr char kEnable[] =
    R"({"channel":"vexaapp/system_proxy","method":"enable","args":{"host":"127.0.0.1","port":7897}})"
    "\n";

class VexaappProxy : public testing::UserRegistryTest {
 protected:
  void SetUp() override {
    UserRegistryTest::SetUp();
    install_ = sandbox_.root() / "Vexa Install";
    fs::copy(fs::path(VEXA_TEST_DIST_DIR), install_,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }

  std::map<std::wstring, std::wstring> Environment(const std::string& script) const {
    std::ofstream(sandbox_.root() / "ui.jsonl", std::ios::binary) << script;
    std::error_code ignored;
    fs::remove(transcript(), ignored);
    return sandbox_.Environment({{L"VEXA_UI_SCRIPT", (sandbox_.root() / "ui.jsonl").wstring()},
                                 {L"VEXA_UI_TRANSCRIPT", transcript().wstring()},
                                 {L"VEXA_PROMPT_LOG", (sandbox_.root() / "prompts.txt").wstring()}});
  }

  // Runs the host with `script` until it closes its window and exits.
  void RunToExit(const std::string& script) {
    const auto result = RunProcess(vexaapp(), L"", Environment(script), install_);
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exit_code, 0u);
  }

  std::string Transcript() const { return ReadFileText(transcript()).value_or(""); }
  bool Replied(const std::string& fragment) const {
    return WaitUntil([&] { return Transcript().find(fragment) != std::string::npos; });
  }
  std::string Prompts() const { return ReadFileText(sandbox_.root() / "prompts.txt").value_or(""); }

  // A user with a corporate proxy and a proxy script, as stored; ExpectUsersOwn checks
  // that every byte of it is back and no backup is left.
  void PlantUsersOwn() {
    SetUserProxy(1, L"proxy.corp.example:3128");
    WriteRaw(HKEY_CURRENT_USER, kInternetSettingsKey, L"AutoConfigURL", Text(L"http://wpad.corp.example/proxy.pac"));
    users_own_[0] = UserProxyEnable();
    users_own_[1] = UserProxyServer();
    users_own_[2] = Script();
  }
  void ExpectUsersOwn() {
    EXPECT_EQ(UserProxyEnable(), users_own_[0]);
    EXPECT_EQ(UserProxyServer(), users_own_[1]);
    EXPECT_EQ(Script(), users_own_[2]);
    EXPECT_FALSE(HasProxyBackup());
  }
  static std::optional<testing::RawValue> Script() {
    return ReadRaw(HKEY_CURRENT_USER, kInternetSettingsKey, L"AutoConfigURL");
  }
  // Starts a host that enables the proxy and then waits; returns once it is connected.
  std::unique_ptr<RunningProcess> StartConnected() {
    auto host = std::make_unique<RunningProcess>(vexaapp(), L"",
                                                 Environment(std::string(kEnable) + R"({"sleep_ms":600000})"
                                                                                    "\n"),
                                                 install_);
    EXPECT_TRUE(host->started());
    EXPECT_TRUE(Replied("\"method\":\"enable\",\"reply\":\"success\"")) << Transcript();
    EXPECT_TRUE(WaitUntil([&] { return FindWindowW(L"FLUTTER_RUNNER_WIN32_WINDOW", nullptr) != nullptr; }));
    EXPECT_TRUE(IsSystemProxyActive("127.0.0.1", 7897));
    return host;
  }
  fs::path transcript() const { return sandbox_.root() / "transcript.jsonl"; }
  fs::path vexaapp() const { return install_ / "vexaapp.exe"; }

  Sandbox sandbox_;
  fs::path install_;
  std::optional<testing::RawValue> users_own_[3];
};

// Windows ends a session (log-off, shut-down, restart) with WM_QUERYENDSESSION and
// WM_ENDSESSION, then ends the process: no WM_DESTROY, no window close. The user's own
// settings are back before the process goes, the proxy script with them.
TEST_F(VexaappProxy, LogOffWhileConnectedPutsTheUsersOwnSettingsBack) {
  PlantUsersOwn();
  auto host = StartConnected();
  EXPECT_EQ(Script(), std::nullopt) << "the proxy script is out of the way while connected";
  const auto ended = RunProcess(fs::path(VEXA_TEST_END_SESSION), L"", sandbox_.Environment(), sandbox_.root());
  ASSERT_TRUE(ended.finished);
  EXPECT_EQ(ended.exit_code, 0u) << "the host refused or ignored the end of the session";
  EXPECT_FALSE(host->running());
  ExpectUsersOwn();
}

// The Restart Manager (an installer replacing files) sends the same messages with
// ENDSESSION_CLOSEAPP and expects the program to close by itself.
TEST_F(VexaappProxy, RestartManagerClosesTheHostWithTheUsersSettingsBack) {
  PlantUsersOwn();
  auto host = StartConnected();
  const auto ended =
      RunProcess(fs::path(VEXA_TEST_END_SESSION), L"--close-app", sandbox_.Environment(), sandbox_.root());
  ASSERT_TRUE(ended.finished);
  EXPECT_EQ(ended.exit_code, 0u);
  const auto closed = host->Wait(10000);
  ASSERT_TRUE(closed.finished);
  EXPECT_EQ(closed.exit_code, 0u);
  ExpectUsersOwn();
}

// A setup asks every host to close, in every session, through the machine's registry:
// the host closes its window as a user would, with the user's settings back.
TEST_F(VexaappProxy, ASetupsCloseRequestClosesTheHost) {
  win::RegKey control;
  ASSERT_EQ(control.Create(HKEY_LOCAL_MACHINE, win::kHostControlKey, KEY_SET_VALUE), ERROR_SUCCESS);
  PlantUsersOwn();
  auto host = StartConnected();
  ASSERT_EQ(setup::RequestHostsClose(), ERROR_SUCCESS);
  const auto closed = host->Wait(30000);
  ASSERT_TRUE(closed.finished) << "the host did not close on the request";
  EXPECT_EQ(closed.exit_code, 0u);
  ExpectUsersOwn();
  EXPECT_EQ(setup::CountRunningHosts(vexaapp().wstring()), 0);
}

// The service pointed every profile at the core on its tick before the interface's
// "updateState": the current value is the product's, not the user's, and after
// disconnect and close the user's own values (the service's copy of them) are back.
TEST_F(VexaappProxy, TheServicesTickBeforeTheEnableStillLeavesTheUsersOwnValues) {
  PlantUsersOwn();
  const fs::path go = sandbox_.root() / "go";
  RunningProcess host(
      vexaapp(), L"",
      Environment(R"({"sleep_ms":60000,"until_file":")" + go.generic_string() + "\"}\n" +
                  R"({"channel":"vexaapp/vpn_tunnel","method":"updateState","args":{"connected":true,"port":7897}})"
                  "\n"
                  R"({"channel":"vexaapp/vpn_tunnel","method":"updateState","args":{"connected":false}})"
                  "\n"
                  R"({"channel":"vexaapp/system_proxy","method":"isActive"})"
                  "\n"
                  R"({"close":true})"
                  "\n"),
      install_);
  ASSERT_TRUE(host.started());
  // The core listens (it runs in the host), and the service's tick comes first: it keeps
  // the user's values aside and points the user's settings at the core.
  ASSERT_TRUE(WaitUntil([&] {
    return ReadFileText(sandbox_.temp() / "vexaapp-bootstrap.log")
               .value_or("")
               .find("ClearSystemProxyOnLaunch async done") != std::string::npos;
  }));
  const std::wstring kept = std::wstring(win::kProfileProxyBackupKey) + L"\\" + win::ProcessUserSid();
  WriteRaw(HKEY_LOCAL_MACHINE, kept.c_str(), L"ProxyEnable", *users_own_[0]);
  WriteRaw(HKEY_LOCAL_MACHINE, kept.c_str(), L"ProxyServer", *users_own_[1]);
  WriteRaw(HKEY_LOCAL_MACHINE, kept.c_str(), L"AutoConfigURL", *users_own_[2]);
  SetUserProxy(1, L"127.0.0.1:7897");
  WriteRaw(HKEY_CURRENT_USER, kInternetSettingsKey, L"AutoConfigURL", std::nullopt);
  std::ofstream(go).put('\n');

  const auto closed = host.Wait(60000);
  ASSERT_TRUE(closed.finished);
  EXPECT_EQ(closed.exit_code, 0u);
  EXPECT_NE(Transcript().find(R"("method":"isActive","reply":"success","value":false)"), std::string::npos)
      << Transcript();
  ExpectUsersOwn();
}

// A crash left the product's proxy on; then a file of the install folder went missing
// (an antivirus quarantine). The launch says so and ends with 1, after it put the user's
// settings back.
TEST_F(VexaappProxy, ALaunchWithAQuarantinedFileStillRepairsTheProxyACrashLeft) {
  PlantUsersOwn();
  { auto host = StartConnected(); }  // killed: the backup stays
  ASSERT_TRUE(HasProxyBackup());
  fs::remove(install_ / "data" / "icudtl.dat");
  const auto result = RunProcess(vexaapp(), L"", Environment(""), install_);
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exit_code, 1u);
  EXPECT_NE(Prompts().find("flutter_windows.dll"), std::string::npos) << Prompts();
  ExpectUsersOwn();
}

// An instance run as administrator created the mutex with an access list that refuses
// this launch: that is an instance running, not none. This launch leaves its proxy and
// its backup alone.
TEST_F(VexaappProxy, AMutexThisLaunchMayNotOpenCountsAsARunningInstance) {
  win::SecurityDescriptor nobody(L"D:P");
  HANDLE mutex = CreateMutexW(nobody.attributes(), TRUE, L"Global\\vexaapp.single_instance");
  ASSERT_NE(mutex, nullptr);
  ASSERT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << "another vexaapp runs in this prefix";
  SetUserProxy(1, L"127.0.0.1:7897");
  WriteRaw(HKEY_CURRENT_USER, kProxyBackupKey, L"ProxyEnable", testing::Dword(0));
  const auto result = RunProcess(vexaapp(), L"",
                                 Environment(R"({"close":true})"
                                             "\n"),
                                 install_);
  CloseHandle(mutex);
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exit_code, 0u);
  EXPECT_EQ(UserProxyServer(), Text(L"127.0.0.1:7897"));
  EXPECT_TRUE(HasProxyBackup());
  EXPECT_EQ(Transcript(), "") << "a window was created";
}

TEST_F(VexaappProxy, KilledHostLeavesTheProxyAndTheNextLaunchRestoresIt) {
  SetUserProxy(1, L"proxy.corp.example:3128");
  const auto enable_before = UserProxyEnable();
  const auto server_before = UserProxyServer();
  {
    RunningProcess host(vexaapp(), L"",
                        Environment(std::string(kEnable) + R"({"sleep_ms":600000})"
                                                           "\n"),
                        install_);
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(WaitUntil([&] {
      return Transcript().find("\"method\":\"enable\",\"reply\":\"success\"") != std::string::npos;
    })) << Transcript();
    EXPECT_TRUE(IsSystemProxyActive("127.0.0.1", 7897));
  }  // terminated: no clean exit, nothing restored
  EXPECT_TRUE(IsSystemProxyActive("127.0.0.1", 7897));
  EXPECT_TRUE(HasProxyBackup());

  RunToExit(R"({"channel":"vexaapp/system_proxy","method":"isActive"})"
            "\n"
            R"({"close":true})"
            "\n");
  EXPECT_EQ(UserProxyEnable(), enable_before);
  EXPECT_EQ(UserProxyServer(), server_before);
  EXPECT_FALSE(HasProxyBackup());
}

// A second launch (the icon double-clicked while connected) only focuses the running
// instance: the product's proxy and the backup stay as they are, and "disable" in the
// running instance brings back the user's own values byte for byte.
TEST_F(VexaappProxy, SecondLaunchLeavesTheRunningInstancesProxyAlone) {
  SetUserProxy(1, L"proxy.corp.example:3128");
  const auto enable_before = UserProxyEnable();
  const auto server_before = UserProxyServer();
  // The pause is the window in which the second launch runs; it ends when the checks
  // below are done (the go file), and "disable" follows it.
  const fs::path go = sandbox_.root() / "go";
  const std::string script = std::string(kEnable) + R"({"sleep_ms":60000,"until_file":")" + go.generic_string() +
                             "\"}\n"
                             R"({"channel":"vexaapp/system_proxy","method":"disable"})"
                             "\n"
                             R"({"close":true})"
                             "\n";
  RunningProcess first(vexaapp(), L"", Environment(script), install_);
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(WaitUntil([&] {
    return Transcript().find("\"method\":\"enable\",\"reply\":\"success\"") != std::string::npos;
  })) << Transcript();
  ASSERT_TRUE(WaitUntil([&] { return FindWindowW(L"FLUTTER_RUNNER_WIN32_WINDOW", nullptr) != nullptr; }));
  const auto product_enable = UserProxyEnable();
  const auto product_server = UserProxyServer();
  const auto backup_enable = ReadRaw(HKEY_CURRENT_USER, kProxyBackupKey, L"ProxyEnable");
  const auto backup_server = ReadRaw(HKEY_CURRENT_USER, kProxyBackupKey, L"ProxyServer");
  EXPECT_EQ(product_server, Text(L"127.0.0.1:7897"));
  ASSERT_TRUE(backup_enable.has_value());

  // The second launch writes its own transcript elsewhere: the first one's stays clean.
  auto second_environment = sandbox_.Environment({{L"VEXA_UI_SCRIPT", (sandbox_.root() / "ui.jsonl").wstring()},
                                                  {L"VEXA_UI_TRANSCRIPT", (sandbox_.root() / "second.jsonl").wstring()},
                                                  {L"VEXA_PROMPT_LOG", (sandbox_.root() / "prompts.txt").wstring()}});
  const auto second = RunProcess(vexaapp(), L"", second_environment, install_);
  ASSERT_TRUE(second.finished);
  EXPECT_EQ(second.exit_code, 0u);
  ASSERT_EQ(Transcript().find("\"method\":\"disable\""), std::string::npos)
      << "the machine was too slow: the first instance disabled the proxy before the checks";
  EXPECT_EQ(UserProxyEnable(), product_enable);
  EXPECT_EQ(UserProxyServer(), product_server);
  EXPECT_EQ(ReadRaw(HKEY_CURRENT_USER, kProxyBackupKey, L"ProxyEnable"), backup_enable);
  EXPECT_EQ(ReadRaw(HKEY_CURRENT_USER, kProxyBackupKey, L"ProxyServer"), backup_server);
  EXPECT_EQ(ReadFileText(sandbox_.root() / "prompts.txt").value_or(""), "");

  std::ofstream(go).put('\n');
  const auto closed = first.Wait(60000);
  ASSERT_TRUE(closed.finished);
  EXPECT_EQ(closed.exit_code, 0u);
  EXPECT_NE(Transcript().find(R"("method":"disable","reply":"success")"), std::string::npos) << Transcript();
  EXPECT_EQ(UserProxyEnable(), enable_before);
  EXPECT_EQ(UserProxyServer(), server_before);
  EXPECT_FALSE(HasProxyBackup());
}

TEST_F(VexaappProxy, ClosingTheWindowRestoresTheUsersSettings) {
  SetUserProxy(0, std::nullopt);
  RunToExit(std::string(kEnable) + R"({"channel":"vexaapp/system_proxy","method":"isActive"})"
                                   "\n"
                                   R"({"close":true})"
                                   "\n");
  EXPECT_NE(Transcript().find(R"("method":"isActive","reply":"success","value":true)"), std::string::npos)
      << Transcript();
  EXPECT_EQ(UserProxyEnable(), testing::Dword(0));
  EXPECT_EQ(UserProxyServer(), std::nullopt);
  EXPECT_FALSE(HasProxyBackup());
}

TEST_F(VexaappProxy, LaunchAtLoginStoresTheQuotedPathOfAnInstallWithBlanks) {
  RunToExit(R"({"channel":"vexaapp/desktop_launch","method":"setLaunchAtLoginEnabled","args":{"enabled":true}})"
            "\n"
            R"({"channel":"vexaapp/desktop_launch","method":"isLaunchAtLoginEnabled"})"
            "\n"
            R"({"close":true})"
            "\n");
  EXPECT_NE(Transcript().find(R"("method":"isLaunchAtLoginEnabled","reply":"success","value":true)"), std::string::npos)
      << Transcript();
  // Under Wine the host sees its install folder through the drive that maps "/".
  wchar_t full[MAX_PATH];
  GetFullPathNameW(vexaapp().c_str(), MAX_PATH, full, nullptr);
  const auto stored = ReadRaw(HKEY_CURRENT_USER, kRunKey, kRunValueName);
  ASSERT_TRUE(stored.has_value());
  const std::wstring value(reinterpret_cast<const wchar_t*>(stored->bytes.data()));
  EXPECT_EQ(value.front(), L'"');
  EXPECT_EQ(value.back(), L'"');
  EXPECT_NE(value.find(L"\\Vexa Install\\vexaapp.exe\""), std::wstring::npos);
  EXPECT_EQ(_wcsicmp(value.substr(1, value.size() - 2).c_str(), full), 0) << value.c_str() << " vs " << full;
}

}  // namespace
}  // namespace vexa::osint
