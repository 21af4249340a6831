// The proxy store against the prefix's real registry: the backup's two states, the
// launch-time repairs, the monitor key and the core's port file.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "host/os_integration/channels.h"
#include "common/win/profile_proxy_backup.h"
#include "common/win/security_descriptor.h"
#include "host/os_integration/proxy_store.h"
#include "tests/win/os_integration/user_registry_fixture.h"

namespace vexa::osint {
namespace {

using testing::Dword;
using testing::KeyExists;
using testing::ReadRaw;
using testing::SetUserProxy;
using testing::Text;
using testing::UserProxyEnable;
using testing::UserProxyServer;
using testing::WriteRaw;

class ProxyStoreTest : public testing::IsolatedRegistryTest {
 protected:
  std::optional<testing::RawValue> Backup(const wchar_t* name) {
    return ReadRaw(HKEY_CURRENT_USER, kProxyBackupKey, name);
  }
};

// Points LOCALAPPDATA at a fresh folder for the test and writes the core's port file.
class CorePortFile {
 public:
  CorePortFile() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    root_ = std::filesystem::path(temp) / (L"osint-lad-" + std::to_wstring(GetCurrentProcessId()));
    std::filesystem::create_directories(root_ / L"vexaapp" / L"Core");
    GetEnvironmentVariableW(L"LOCALAPPDATA", saved_, MAX_PATH);
    SetEnvironmentVariableW(L"LOCALAPPDATA", root_.c_str());
  }
  ~CorePortFile() {
    SetEnvironmentVariableW(L"LOCALAPPDATA", saved_);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  void Write(const std::string& bytes) {
    std::ofstream(root_ / L"vexaapp" / L"Core" / L"port", std::ios::binary) << bytes;
  }
  void Remove() { std::filesystem::remove(root_ / L"vexaapp" / L"Core" / L"port"); }

 private:
  std::filesystem::path root_;
  wchar_t saved_[MAX_PATH] = {};
};

TEST_F(ProxyStoreTest, EnableBacksUpOnceAndRestoreBringsBackTheUsersOwnBytes) {
  SetUserProxy(1, L"proxy.corp.example:3128");
  const auto enable_before = UserProxyEnable();
  const auto server_before = UserProxyServer();

  ASSERT_TRUE(EnableSystemProxy("127.0.0.1", 7897));
  EXPECT_EQ(UserProxyEnable(), Dword(1));
  EXPECT_EQ(UserProxyServer(), Text(L"127.0.0.1:7897"));
  EXPECT_EQ(Backup(L"ProxyServer"), Text(L"proxy.corp.example:3128"));
  EXPECT_TRUE(IsSystemProxyActive("127.0.0.1", 7897));

  // Enabling again with the same address changes nothing; another port keeps the backup.
  ASSERT_TRUE(EnableSystemProxy("127.0.0.1", 7897));
  ASSERT_TRUE(EnableSystemProxy("127.0.0.1", 7898));
  EXPECT_EQ(UserProxyServer(), Text(L"127.0.0.1:7898"));
  EXPECT_EQ(Backup(L"ProxyEnable"), Dword(1));
  EXPECT_EQ(Backup(L"ProxyServer"), Text(L"proxy.corp.example:3128"));

  ASSERT_TRUE(RestoreSystemProxy());
  EXPECT_EQ(UserProxyEnable(), enable_before);
  EXPECT_EQ(UserProxyServer(), server_before);
  EXPECT_FALSE(HasProxyBackup());
}

TEST_F(ProxyStoreTest, UserWithoutProxyServerGetsNoneBack) {
  SetUserProxy(0, std::nullopt);
  ASSERT_TRUE(EnableSystemProxy("127.0.0.1", 7897));
  EXPECT_TRUE(HasProxyBackup());
  EXPECT_EQ(Backup(L"ProxyEnable"), Dword(0));
  EXPECT_EQ(Backup(L"ProxyServer"), std::nullopt);

  ASSERT_TRUE(RestoreSystemProxy());
  EXPECT_EQ(UserProxyEnable(), Dword(0));
  EXPECT_EQ(UserProxyServer(), std::nullopt);
}

// "disable" a second time finds no backup: a user's own proxy (a corporate one here) is
// theirs and stays; only the product's own address would be turned off.
TEST_F(ProxyStoreTest, DisablingTwiceLeavesTheUsersCorporateProxy) {
  CorePortFile file;
  file.Write("7897");
  SetUserProxy(1, L"proxy.corp.example:3128");
  ASSERT_TRUE(EnableSystemProxy("127.0.0.1", 7897));
  ASSERT_TRUE(RestoreSystemProxy());
  ASSERT_TRUE(RestoreSystemProxy());
  EXPECT_EQ(UserProxyEnable(), Dword(1));
  EXPECT_EQ(UserProxyServer(), Text(L"proxy.corp.example:3128"));

  SetUserProxy(1, L"127.0.0.1:7897");  // the product's, its backup lost
  ASSERT_TRUE(RestoreSystemProxy());
  EXPECT_EQ(UserProxyEnable(), Dword(0));
  EXPECT_EQ(UserProxyServer(), std::nullopt);
  EXPECT_FALSE(HasProxyBackup());
}

TEST_F(ProxyStoreTest, RestoreIfBackedUpLeavesSettingsAloneWithoutBackup) {
  SetUserProxy(1, L"10.1.2.3:8888");
  EXPECT_TRUE(RestoreSystemProxyIfBackedUp());
  EXPECT_EQ(UserProxyEnable(), Dword(1));
  EXPECT_EQ(UserProxyServer(), Text(L"10.1.2.3:8888"));
}

TEST_F(ProxyStoreTest, RacingRestoresPutTheBackupBackExactlyOnce) {
  // Were the check and the restore not under one lock, a loser of the race would find
  // no backup and turn the user's restored proxy off.
  for (int round = 0; round < 20; ++round) {
    SetUserProxy(1, L"proxy.corp.example:3128");
    ASSERT_TRUE(EnableSystemProxy("127.0.0.1", 7897));
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([] { RestoreSystemProxyIfBackedUp(); });
    for (auto& t : threads) t.join();
    ASSERT_EQ(UserProxyEnable(), Dword(1)) << "round " << round;
    ASSERT_EQ(UserProxyServer(), Text(L"proxy.corp.example:3128")) << "round " << round;
  }
}

TEST_F(ProxyStoreTest, IsSystemProxyActiveWantsExactTextAndEnableOn) {
  struct Case {
    DWORD enable;
    const wchar_t* server;
    bool active;
  };
  const Case cases[] = {
      {1, L"127.0.0.1:7897", true},   {0, L"127.0.0.1:7897", false}, {1, L"localhost:7897", false},
      {1, L"127.0.0.1:78970", false}, {1, L"127.0.0.1:7898", false},
  };
  for (const Case& c : cases) {
    SetUserProxy(c.enable, c.server);
    EXPECT_EQ(IsSystemProxyActive("127.0.0.1", 7897), c.active) << c.enable;
  }
}

TEST_F(ProxyStoreTest, OverlongProxyServerReadsAsEmpty) {
  SetUserProxy(1, std::wstring(511, L'a'));
  EXPECT_EQ(ReadProxySettings(HKEY_CURRENT_USER, kInternetSettingsKey).settings.server.size(), 511u);
  SetUserProxy(1, std::wstring(512, L'a'));
  const ProxySettingsRead read = ReadProxySettings(HKEY_CURRENT_USER, kInternetSettingsKey);
  EXPECT_TRUE(read.opened);
  EXPECT_EQ(read.settings.enabled, 1u);
  EXPECT_TRUE(read.settings.server.empty());
  EXPECT_FALSE(ReadProxySettings(HKEY_CURRENT_USER, L"Software\\vexaapp\\NoSuchKey").opened);
}

TEST_F(ProxyStoreTest, ReadCorePortFromTheCoresPortFile) {
  CorePortFile file;
  file.Remove();
  EXPECT_EQ(ReadCorePort(), 7897);
  const std::pair<std::string, int> cases[] = {
      {"  8080", 8080}, {"7897\r\n", 7897},         {"0", 7897}, {"70000", 7897}, {"port", 7897},
      {"", 7897},       {"              12345", 1},
  };
  for (const auto& [bytes, port] : cases) {
    file.Write(bytes);
    EXPECT_EQ(ReadCorePort(), port) << '"' << bytes << '"';
  }
  SetEnvironmentVariableW(L"LOCALAPPDATA", std::wstring(300, L'x').c_str());
  EXPECT_EQ(ReadCorePort(), 7897);
}

TEST_F(ProxyStoreTest, ClearOwnLeftoverProxyTurnsOffOnlyTheProductsOwnAddress) {
  CorePortFile file;
  struct Case {
    const char* port_file;
    const wchar_t* server;
    bool cleared;
  };
  const Case cases[] = {
      {"7897\r\n", L"LOCALHOST:7897", true},  {"7897\r\n", L"127.0.0.1:7897", true},
      {"7897\r\n", L"127.0.0.1:7897 ", true}, {"7897\r\n", L"http=127.0.0.1:7897;https=[::1]:7897", true},
      {"7897\r\n", L"127.0.0.1:7898", false}, {"7897\r\n", L"http=127.0.0.1:7897;https=proxy.corp.example:3128", false},
      {"789", L"127.0.0.1:7890", false},  // the port is a whole number, not a prefix
      {"789", L"127.0.0.1:789", true},
  };
  for (const Case& c : cases) {
    file.Write(c.port_file);
    SetUserProxy(1, c.server);
    EXPECT_TRUE(ClearOwnLeftoverProxy());
    EXPECT_EQ(UserProxyEnable(), Dword(c.cleared ? 0 : 1)) << c.server;
    EXPECT_EQ(UserProxyServer(), c.cleared ? std::nullopt : std::optional(Text(c.server))) << c.server;
  }
  file.Write("7897");

  // While a backup exists, its restore is the way back: nothing is cleared here.
  SetUserProxy(0, std::nullopt);
  ASSERT_TRUE(EnableSystemProxy("127.0.0.1", 7897));
  EXPECT_TRUE(ClearOwnLeftoverProxy());
  EXPECT_EQ(UserProxyServer(), Text(L"127.0.0.1:7897"));
}

// The user's proxy script would win over the product's proxy: it is out of the way while
// the proxy is on, kept in the backup exactly as stored (type and bytes, here an
// expandable text without a terminator), and put back so.
TEST_F(ProxyStoreTest, TheUsersProxyScriptIsSetAsideAndPutBackByteForByte) {
  SetUserProxy(0, std::nullopt);
  const std::wstring url = L"%CORP%/proxy.pac";
  const testing::RawValue script{REG_EXPAND_SZ,
                                 std::vector<BYTE>(reinterpret_cast<const BYTE*>(url.data()),
                                                   reinterpret_cast<const BYTE*>(url.data() + url.size()))};
  WriteRaw(HKEY_CURRENT_USER, kInternetSettingsKey, L"AutoConfigURL", script);
  const auto stored = ReadRaw(HKEY_CURRENT_USER, kInternetSettingsKey, L"AutoConfigURL");  // as the registry keeps it
  ASSERT_TRUE(stored.has_value());

  ASSERT_TRUE(EnableSystemProxy("127.0.0.1", 7897));
  EXPECT_EQ(ReadRaw(HKEY_CURRENT_USER, kInternetSettingsKey, L"AutoConfigURL"), std::nullopt);
  EXPECT_EQ(Backup(L"AutoConfigURL"), stored);
  // A script set again while connected is set aside again; the first one is kept.
  WriteRaw(HKEY_CURRENT_USER, kInternetSettingsKey, L"AutoConfigURL", Text(L"http://other/p.pac"));
  ASSERT_TRUE(EnableSystemProxy("127.0.0.1", 7897));
  EXPECT_EQ(ReadRaw(HKEY_CURRENT_USER, kInternetSettingsKey, L"AutoConfigURL"), std::nullopt);

  ASSERT_TRUE(RestoreSystemProxy());
  EXPECT_EQ(ReadRaw(HKEY_CURRENT_USER, kInternetSettingsKey, L"AutoConfigURL"), stored);
  EXPECT_EQ(UserProxyEnable(), Dword(0));

  // A user without a script has none afterwards either.
  WriteRaw(HKEY_CURRENT_USER, kInternetSettingsKey, L"AutoConfigURL", std::nullopt);
  ASSERT_TRUE(EnableSystemProxy("127.0.0.1", 7897));
  EXPECT_EQ(Backup(L"AutoConfigURL"), std::nullopt);
  ASSERT_TRUE(RestoreSystemProxy());
  EXPECT_EQ(ReadRaw(HKEY_CURRENT_USER, kInternetSettingsKey, L"AutoConfigURL"), std::nullopt);
}

// The service's tick came first and pointed the user's settings at the core: the backup
// takes the user's own values from what the service keeps aside for this user, never the
// product's address. Without such a copy the user's proxy was off, as far as anyone knows.
TEST_F(ProxyStoreTest, EnablingOverTheProductsOwnAddressBacksUpTheUsersOwnValues) {
  CorePortFile file;
  file.Write("7897");
  const std::wstring kept = std::wstring(win::kProfileProxyBackupKey) + L"\\" + win::ProcessUserSid();
  WriteRaw(HKEY_LOCAL_MACHINE, kept.c_str(), L"ProxyEnable", Dword(1));
  WriteRaw(HKEY_LOCAL_MACHINE, kept.c_str(), L"ProxyServer", Text(L"proxy.corp.example:3128"));
  WriteRaw(HKEY_LOCAL_MACHINE, kept.c_str(), L"AutoConfigURL", Text(L"http://wpad/proxy.pac"));
  SetUserProxy(1, L"127.0.0.1:7897");  // the service's write

  ASSERT_TRUE(EnableSystemProxy("127.0.0.1", 7897));
  EXPECT_EQ(Backup(L"ProxyServer"), Text(L"proxy.corp.example:3128"));
  ASSERT_TRUE(RestoreSystemProxy());
  EXPECT_EQ(UserProxyEnable(), Dword(1));
  EXPECT_EQ(UserProxyServer(), Text(L"proxy.corp.example:3128"));
  EXPECT_EQ(ReadRaw(HKEY_CURRENT_USER, kInternetSettingsKey, L"AutoConfigURL"), Text(L"http://wpad/proxy.pac"));

  testing::DeleteKey(HKEY_LOCAL_MACHINE, kept.c_str());
  SetUserProxy(1, L"127.0.0.1:7897");
  ASSERT_TRUE(EnableSystemProxy("127.0.0.1", 7897));
  EXPECT_EQ(Backup(L"ProxyEnable"), Dword(0));
  EXPECT_EQ(Backup(L"ProxyServer"), std::nullopt);
  ASSERT_TRUE(RestoreSystemProxy());
  EXPECT_EQ(UserProxyEnable(), Dword(0));
  EXPECT_EQ(UserProxyServer(), std::nullopt);
}

TEST_F(ProxyStoreTest, LaunchCleanupAfterACrashRestoresTheBackupAndKeepsIt) {
  CorePortFile file;
  file.Write("7897");
  SetUserProxy(1, L"proxy.corp.example:3128");
  const auto enable_before = UserProxyEnable();
  const auto server_before = UserProxyServer();
  ASSERT_TRUE(EnableSystemProxy("127.0.0.1", 7897));
  // The host dies here: no restore. The next launch repairs.
  RunLaunchProxyCleanup();
  EXPECT_EQ(UserProxyEnable(), enable_before);
  EXPECT_EQ(UserProxyServer(), server_before);
  EXPECT_FALSE(HasProxyBackup());
}

TEST_F(ProxyStoreTest, LaunchCleanupClearsAnOwnLeftoverWhenTheBackupWasLost) {
  CorePortFile file;
  file.Write("7897");
  SetUserProxy(1, L"127.0.0.1:7897");
  RunLaunchProxyCleanup();
  EXPECT_EQ(UserProxyEnable(), Dword(0));
  EXPECT_EQ(UserProxyServer(), std::nullopt);

  // The service and the host both ended with the product's proxy on: the service still
  // keeps the user's own values, and those are what the launch puts back.
  const std::wstring kept = std::wstring(win::kProfileProxyBackupKey) + L"\\" + win::ProcessUserSid();
  WriteRaw(HKEY_LOCAL_MACHINE, kept.c_str(), L"ProxyEnable", Dword(1));
  WriteRaw(HKEY_LOCAL_MACHINE, kept.c_str(), L"ProxyServer", Text(L"proxy.corp.example:3128"));
  SetUserProxy(1, L"127.0.0.1:7897");
  RunLaunchProxyCleanup();
  EXPECT_EQ(UserProxyEnable(), Dword(1));
  EXPECT_EQ(UserProxyServer(), Text(L"proxy.corp.example:3128"));
}

// Records what the clean-up asks of processes and sessions.
class FakeSessions final : public WatchedSessionAccess {
 public:
  bool process_running = false;
  bool token_ok = true;
  std::vector<DWORD> processes_asked, sessions_asked;

  bool IsProcessRunning(DWORD pid) override {
    processes_asked.push_back(pid);
    return process_running;
  }
  bool RunAsSessionUser(DWORD session, const std::function<void(HKEY)>& work) override {
    sessions_asked.push_back(session);
    if (!token_ok) return false;
    work(HKEY_CURRENT_USER);
    return true;
  }
};

void WriteWatch(DWORD active, DWORD pid, DWORD session) {
  WriteRaw(HKEY_LOCAL_MACHINE, kProxyMonitorKey, L"Active", Dword(active));
  WriteRaw(HKEY_LOCAL_MACHINE, kProxyMonitorKey, L"WatchedPid", Dword(pid));
  WriteRaw(HKEY_LOCAL_MACHINE, kProxyMonitorKey, L"WatchedSessionId", Dword(session));
}

std::vector<std::optional<testing::RawValue>> Watch() {
  return {ReadRaw(HKEY_LOCAL_MACHINE, kProxyMonitorKey, L"Active"),
          ReadRaw(HKEY_LOCAL_MACHINE, kProxyMonitorKey, L"WatchedPid"),
          ReadRaw(HKEY_LOCAL_MACHINE, kProxyMonitorKey, L"WatchedSessionId")};
}

TEST_F(ProxyStoreTest, WatchWithoutProcessOrSessionIsResetWithoutRestore) {
  SetUserProxy(1, L"127.0.0.1:7897");
  WriteWatch(1, 0, 0xFFFFFFFF);
  FakeSessions sessions;
  RestoreForEndedWatchedProcess(sessions);
  EXPECT_TRUE(sessions.processes_asked.empty());
  EXPECT_TRUE(sessions.sessions_asked.empty());
  EXPECT_EQ(UserProxyEnable(), Dword(1));
  const std::vector<std::optional<testing::RawValue>> zeros(3, Dword(0));
  EXPECT_EQ(Watch(), zeros);
}

TEST_F(ProxyStoreTest, WatchOfARunningProcessStaysUntouched) {
  SetUserProxy(0, std::nullopt);
  ASSERT_TRUE(EnableSystemProxy("127.0.0.1", 7897));
  WriteWatch(1, GetCurrentProcessId(), 1);
  const auto before = Watch();
  RestoreForEndedWatchedProcess();  // the real check: this very process runs
  EXPECT_EQ(Watch(), before);
  EXPECT_TRUE(HasProxyBackup());
  EXPECT_EQ(UserProxyServer(), Text(L"127.0.0.1:7897"));
}

TEST_F(ProxyStoreTest, EndedWatchRestoresTheSessionUsersBackupAndResets) {
  SetUserProxy(1, L"proxy.corp.example:3128");
  ASSERT_TRUE(EnableSystemProxy("127.0.0.1", 7897));
  WriteWatch(1, 4242, 3);
  FakeSessions sessions;
  RestoreForEndedWatchedProcess(sessions);
  EXPECT_EQ(sessions.processes_asked, std::vector<DWORD>{4242});
  EXPECT_EQ(sessions.sessions_asked, std::vector<DWORD>{3});
  EXPECT_EQ(UserProxyServer(), Text(L"proxy.corp.example:3128"));
  EXPECT_FALSE(HasProxyBackup());
  EXPECT_EQ(Watch(), std::vector<std::optional<testing::RawValue>>(3, Dword(0)));
}

TEST_F(ProxyStoreTest, FailedSessionTokenSkipsTheRestoreButStillResets) {
  SetUserProxy(0, std::nullopt);
  ASSERT_TRUE(EnableSystemProxy("127.0.0.1", 7897));
  WriteWatch(1, 0, 3);
  FakeSessions sessions;
  sessions.token_ok = false;
  RestoreForEndedWatchedProcess(sessions);
  EXPECT_TRUE(HasProxyBackup());
  EXPECT_EQ(Watch(), std::vector<std::optional<testing::RawValue>>(3, Dword(0)));
}

TEST_F(ProxyStoreTest, InactiveOrIncompleteWatchIsLeftAlone) {
  FakeSessions sessions;
  WriteWatch(0, 4242, 3);
  RestoreForEndedWatchedProcess(sessions);
  EXPECT_EQ(ReadRaw(HKEY_LOCAL_MACHINE, kProxyMonitorKey, L"WatchedPid"), Dword(4242));

  testing::DeleteKey(HKEY_LOCAL_MACHINE, kProxyMonitorKey);
  WriteRaw(HKEY_LOCAL_MACHINE, kProxyMonitorKey, L"Active", Dword(1));
  RestoreForEndedWatchedProcess(sessions);
  EXPECT_EQ(ReadRaw(HKEY_LOCAL_MACHINE, kProxyMonitorKey, L"Active"), Dword(1));
  EXPECT_TRUE(sessions.processes_asked.empty());

  testing::DeleteKey(HKEY_LOCAL_MACHINE, kProxyMonitorKey);
  RestoreForEndedWatchedProcess(sessions);
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kProxyMonitorKey));
}

TEST(SystemWatchedSessions, TellsRunningFromUnknownProcesses) {
  EXPECT_TRUE(SystemWatchedSessions().IsProcessRunning(GetCurrentProcessId()));
  EXPECT_FALSE(SystemWatchedSessions().IsProcessRunning(0x7FFFFFF0));
}

}  // namespace
}  // namespace vexa::osint
