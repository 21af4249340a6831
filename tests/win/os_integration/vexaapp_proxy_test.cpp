// vexaapp.exe from a sandboxed copy of the install folder, driven by a UI script: the
// user's proxy settings survive a killed host (the next launch restores them) and a
// normal close; launch at login stores the quoted path of an install with blanks.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>

#include "host/os_integration/launch_at_login.h"
#include "host/os_integration/proxy_store.h"
#include "tests/win/host/process_fixture.h"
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

constexpr char kEnable[] =
    R"({"channel":"vexaapp/system_proxy","method":"enable","args":{"host":"127.0.0.1","port":7897}})"
    "\n";

class VexaappProxy : public testing::UserRegistryTest {
 protected:
  void SetUp() override {
    UserRegistryTest::SetUp();
    install_ = sandbox_.root() / "Vexa Install";
    fs::copy(fs::path(VEXA_TEST_DIST_DIR), install_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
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
  fs::path transcript() const { return sandbox_.root() / "transcript.jsonl"; }
  fs::path vexaapp() const { return install_ / "vexaapp.exe"; }

  Sandbox sandbox_;
  fs::path install_;
};

TEST_F(VexaappProxy, KilledHostLeavesTheProxyAndTheNextLaunchRestoresIt) {
  SetUserProxy(1, L"proxy.corp.example:3128");
  const auto enable_before = UserProxyEnable();
  const auto server_before = UserProxyServer();
  {
    RunningProcess host(vexaapp(), L"", Environment(std::string(kEnable) + R"({"sleep_ms":600000})" "\n"), install_);
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(WaitUntil([&] { return Transcript().find("\"method\":\"enable\",\"reply\":\"success\"") != std::string::npos; }))
        << Transcript();
    EXPECT_TRUE(IsSystemProxyActive("127.0.0.1", 7897));
  }  // terminated: no clean exit, nothing restored
  EXPECT_TRUE(IsSystemProxyActive("127.0.0.1", 7897));
  EXPECT_TRUE(HasProxyBackup());

  RunToExit(R"({"channel":"vexaapp/system_proxy","method":"isActive"})" "\n" R"({"close":true})" "\n");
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
                             "\"}\n" R"({"channel":"vexaapp/system_proxy","method":"disable"})" "\n" R"({"close":true})" "\n";
  RunningProcess first(vexaapp(), L"", Environment(script), install_);
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(WaitUntil([&] { return Transcript().find("\"method\":\"enable\",\"reply\":\"success\"") != std::string::npos; }))
      << Transcript();
  ASSERT_TRUE(WaitUntil([&] { return FindWindowW(L"FLUTTER_RUNNER_WIN32_WINDOW", nullptr) != nullptr; }));
  const auto product_enable = UserProxyEnable();
  const auto product_server = UserProxyServer();
  const auto backup_enable = ReadRaw(HKEY_CURRENT_USER, kProxyBackupKey, L"ProxyEnable");
  const auto backup_server = ReadRaw(HKEY_CURRENT_USER, kProxyBackupKey, L"ProxyServer");
  EXPECT_EQ(product_server, Text(L"127.0.0.1:7897"));
  ASSERT_TRUE(backup_enable.has_value());

  // The second launch writes its own transcript elsewhere: the first one's stays clean.
  auto second_environment = sandbox_.Environment(
      {{L"VEXA_UI_SCRIPT", (sandbox_.root() / "ui.jsonl").wstring()},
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
  RunToExit(std::string(kEnable) + R"({"channel":"vexaapp/system_proxy","method":"isActive"})" "\n" R"({"close":true})" "\n");
  EXPECT_NE(Transcript().find(R"("method":"isActive","reply":"success","value":true)"), std::string::npos) << Transcript();
  EXPECT_EQ(UserProxyEnable(), testing::Dword(0));
  EXPECT_EQ(UserProxyServer(), std::nullopt);
  EXPECT_FALSE(HasProxyBackup());
}

TEST_F(VexaappProxy, LaunchAtLoginStoresTheQuotedPathOfAnInstallWithBlanks) {
  RunToExit(R"({"channel":"vexaapp/desktop_launch","method":"setLaunchAtLoginEnabled","args":{"enabled":true}})" "\n"
            R"({"channel":"vexaapp/desktop_launch","method":"isLaunchAtLoginEnabled"})" "\n" R"({"close":true})" "\n");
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
