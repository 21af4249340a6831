// The system-proxy, launch-at-login and tunnel channels as the interface drives them:
// encoded calls in, decoded replies out, the registry checked behind them.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "host/os_integration/channels.h"
#include "host/os_integration/launch_at_login.h"
#include "host/os_integration/proxy_store.h"
#include "tests/win/os_integration/channel_harness.h"
#include "tests/win/os_integration/user_registry_fixture.h"

namespace vexa::osint {
namespace {

using flutter::EncodableList;
using flutter::EncodableValue;
using testing::Args;
using testing::Dword;
using testing::Map;
using testing::ReadRaw;
using testing::Reply;
using testing::SetUserProxy;
using testing::Text;
using testing::UserProxyEnable;
using testing::UserProxyServer;
using testing::WriteRaw;
using Kind = Reply::Kind;

// The channel names the interface calls; tests reach each channel only through these.
constexpr char kSystemProxy[] = "vexaapp/system_proxy";
constexpr char kDesktopLaunch[] = "vexaapp/desktop_launch";
constexpr char kVpnTunnel[] = "vexaapp/vpn_tunnel";

// Each test runs in the base fixture's isolated registry; ui_ is built with the fixture, so the
// test thread is the UI thread and pumps the replies.
class ChannelsTest : public testing::IsolatedRegistryTest {
 protected:
  void SetUp() override {
    IsolatedRegistryTest::SetUp();
    // Each channel installs its handler on the harness, which stands in for the engine's
    // messenger.
    RegisterSystemProxyChannel(&ui_);
    RegisterDesktopLaunchChannel(&ui_);
    RegisterVpnTunnelChannel(&ui_);
  }

  // Checks a coded error: kind, code and exact message, with no details attached.
  void ExpectError(const Reply& reply, const char* code, const char* message) {
    EXPECT_EQ(reply.kind, Kind::kError);
    EXPECT_EQ(reply.code, code);
    EXPECT_EQ(reply.message, message);
    EXPECT_FALSE(reply.has_details);
  }

  testing::ChannelHarness ui_;
};

TEST_F(ChannelsTest, EnableTakesPortAsAnyIntegerAndDisableRestores) {
  // A user proxy is already on, so disable has something to restore.
  SetUserProxy(1, L"proxy.corp.example:3128");
  Reply reply = ui_.Call(kSystemProxy, "enable", Args(Map({{"host", "127.0.0.1"}, {"port", int32_t{7897}}})));
  EXPECT_EQ(reply.kind, Kind::kSuccess);
  EXPECT_FALSE(reply.value.has_value());
  EXPECT_EQ(UserProxyServer(), Text(L"127.0.0.1:7897"));

  // A 64-bit port is cut to its low 32 bits.
  reply = ui_.Call(kSystemProxy, "enable", Args(Map({{"host", "127.0.0.1"}, {"port", int64_t{(1LL << 32) + 7898}}})));
  // (1 << 32) + 7898 is 4294975194; keeping only its low 32 bits leaves 7898, which is what the
  // store now holds.
  EXPECT_EQ(reply.kind, Kind::kSuccess);
  EXPECT_EQ(UserProxyServer(), Text(L"127.0.0.1:7898"));

  // isActive compares against the given port: 7898 matches the proxy just set.
  reply = ui_.Call(kSystemProxy, "isActive", Args(Map({{"port", int64_t{7898}}})));
  EXPECT_EQ(reply.value, EncodableValue(true));
  reply = ui_.Call(kSystemProxy, "isActive");  // no arguments: 127.0.0.1:7897
  EXPECT_EQ(reply.value, EncodableValue(false));

  // disable puts back what the first enable backed up: enable flag 1 and the corporate server.
  reply = ui_.Call(kSystemProxy, "disable");
  EXPECT_EQ(reply.kind, Kind::kSuccess);
  EXPECT_EQ(UserProxyEnable(), Dword(1));
  EXPECT_EQ(UserProxyServer(), Text(L"proxy.corp.example:3128"));
  // A second "disable" finds no backup and leaves the user's corporate proxy alone.
  EXPECT_EQ(ui_.Call(kSystemProxy, "disable").kind, Kind::kSuccess);
  EXPECT_EQ(UserProxyEnable(), Dword(1));
  EXPECT_EQ(UserProxyServer(), Text(L"proxy.corp.example:3128"));
}

TEST_F(ChannelsTest, EnableRefusesBadArgumentsWithoutTouchingTheStore) {
  // Proxy off with no server, so any write by enable would show.
  SetUserProxy(0, std::nullopt);
  // Each case breaks one rule: port as text, a list instead of a map, no arguments, an empty or
  // non-text host, or a port of 0, below zero or 70000; 0xFFFFFFFF keeps low 32 bits that read as
  // -1.
  const std::pair<const char*, std::unique_ptr<EncodableValue>> cases[] = {
      {"port as text", Args(Map({{"host", "127.0.0.1"}, {"port", "7897"}}))},
      {"list", Args(EncodableValue(EncodableList{EncodableValue("127.0.0.1"), EncodableValue(7897)}))},
      {"no arguments", nullptr},
      {"empty host", Args(Map({{"host", ""}, {"port", 7897}}))},
      {"host not text", Args(Map({{"host", 127}, {"port", 7897}}))},
      {"port zero", Args(Map({{"host", "127.0.0.1"}, {"port", 0}}))},
      {"port -1", Args(Map({{"host", "127.0.0.1"}, {"port", -1}}))},
      {"port 70000", Args(Map({{"host", "127.0.0.1"}, {"port", 70000}}))},
      {"negative low bits", Args(Map({{"host", "127.0.0.1"}, {"port", int64_t{0xFFFFFFFF}}}))},
  };
  for (const auto& [name, arguments] : cases) {
    SCOPED_TRACE(name);
    // The case's value is copied into a fresh argument because Call takes ownership of what it is
    // given; every case gets the same code and message.
    ExpectError(ui_.Call(kSystemProxy, "enable", arguments ? Args(*arguments) : nullptr), "invalid_arguments",
                "host 和 port 不能为空");
  }
  // Nothing was backed up or written: the store is as SetUserProxy left it.
  EXPECT_FALSE(HasProxyBackup());
  EXPECT_EQ(UserProxyEnable(), Dword(0));
  EXPECT_EQ(UserProxyServer(), std::nullopt);
}

TEST_F(ChannelsTest, MethodNamesAreCaseSensitive) {
  for (const char* channel : {kSystemProxy, kDesktopLaunch, kVpnTunnel}) {
    for (const char* method :
         {"Enable", "ISACTIVE", "isLaunchAtLoginenabled", "EnsureHelperService", "updatestate", ""}) {
      // Each channel answers not-implemented to names that differ from its methods only in case,
      // and to the empty name.
      EXPECT_EQ(ui_.Call(channel, method).kind, Kind::kNotImplemented) << channel << " " << method;
    }
  }
}

TEST_F(ChannelsTest, RestoreIfNeededAlwaysSucceeds) {
  SetUserProxy(1, L"10.1.2.3:8888");
  EXPECT_EQ(ui_.Call(kSystemProxy, "restoreIfNeeded").kind, Kind::kSuccess);
  EXPECT_EQ(UserProxyServer(), Text(L"10.1.2.3:8888"));  // no backup: left alone
  // enable backs up the user's proxy; restoreIfNeeded then puts it back and removes the backup.
  ASSERT_EQ(ui_.Call(kSystemProxy, "enable", Args(Map({{"host", "127.0.0.1"}, {"port", 7897}}))).kind, Kind::kSuccess);
  EXPECT_EQ(ui_.Call(kSystemProxy, "restoreIfNeeded").kind, Kind::kSuccess);
  EXPECT_EQ(UserProxyServer(), Text(L"10.1.2.3:8888"));
  EXPECT_FALSE(HasProxyBackup());
}

// Reads the bootstrap log that this process writes under its own LOCALAPPDATA.
std::string ReadFileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t count = 0;
  // The search resumes one character past each match, so overlapping occurrences count too.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

TEST_F(ChannelsTest, ClearOnLaunchRunsTheCleanupOncePerProcess) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  // A folder per process keeps runs apart; LOCALAPPDATA points at it so the bootstrap log lands
  // where the test reads it, and is put back at the end.
  const std::filesystem::path local =
      std::filesystem::path(temp) / (L"osint-clear-" + std::to_wstring(GetCurrentProcessId()));
  std::filesystem::remove_all(local);
  std::filesystem::create_directories(local);
  wchar_t saved[MAX_PATH] = {};
  GetEnvironmentVariableW(L"LOCALAPPDATA", saved, MAX_PATH);
  SetEnvironmentVariableW(L"LOCALAPPDATA", local.c_str());
  const auto log = local / L"vexaapp" / L"logs" / L"vexaapp-bootstrap.log";

  // A crashed run left the proxy set with its backup.
  SetUserProxy(1, L"proxy.corp.example:3128");
  // Sets the proxy and its backup directly, bypassing the channel, the state a crashed run leaves
  // behind.
  ASSERT_TRUE(EnableSystemProxy("127.0.0.1", 7897));

  EXPECT_EQ(ui_.Call(kSystemProxy, "clearOnLaunch").kind, Kind::kSuccess);
  // Await the background clean-up's last line (bounded, so a lost thread fails the test).
  const DWORD deadline = GetTickCount() + 30000;
  // A missing log reads as empty text, so polling goes on until the file exists and holds the done
  // line.
  while (Count(ReadFileText(log), "ClearSystemProxyOnLaunch async done") == 0 &&
         static_cast<LONG>(deadline - GetTickCount()) > 0) {
    Sleep(10);
  }
  // The cleanup put the corporate proxy back and removed the backup.
  EXPECT_EQ(UserProxyServer(), Text(L"proxy.corp.example:3128"));
  EXPECT_FALSE(HasProxyBackup());

  // Once scheduled, later calls answer at once and do nothing, not even log.
  ASSERT_TRUE(EnableSystemProxy("127.0.0.1", 7897));
  EXPECT_EQ(ui_.Call(kSystemProxy, "clearOnLaunch").kind, Kind::kSuccess);
  // A direct call is a no-op too, so the backup made just above survives.
  ClearSystemProxyOnLaunch();
  EXPECT_TRUE(HasProxyBackup());
  const std::string text = ReadFileText(log);
  // Across the channel call, the later call and the direct call, each stage was logged exactly
  // once.
  EXPECT_EQ(Count(text, "ClearSystemProxyOnLaunch async scheduled"), 1u) << text;
  EXPECT_EQ(Count(text, "ClearSystemProxyOnLaunch async start"), 1u) << text;
  EXPECT_EQ(Count(text, "ClearSystemProxyOnLaunch async done"), 1u) << text;

  // LOCALAPPDATA goes back before the folder is removed; the error_code overload keeps a failed
  // removal from throwing.
  SetEnvironmentVariableW(L"LOCALAPPDATA", saved);
  std::error_code ignored;
  std::filesystem::remove_all(local, ignored);
}

// The launch value this executable is expected to write: its own path in double quotes.
std::wstring QuotedOwnPath() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return L"\"" + std::wstring(path) + L"\"";
}

TEST_F(ChannelsTest, LaunchAtLoginOnOffAndOffAgain) {
  // No Run value to start with, so the setting reads as off.
  testing::WriteRaw(HKEY_CURRENT_USER, kRunKey, kRunValueName, std::nullopt);
  EXPECT_EQ(ui_.Call(kDesktopLaunch, "isLaunchAtLoginEnabled").value, EncodableValue(false));

  EXPECT_EQ(ui_.Call(kDesktopLaunch, "setLaunchAtLoginEnabled", Args(Map({{"enabled", true}}))).kind, Kind::kSuccess);
  // Turning it on writes the quoted path of this test process.
  EXPECT_EQ(ReadRaw(HKEY_CURRENT_USER, kRunKey, kRunValueName), Text(QuotedOwnPath()));
  EXPECT_EQ(ui_.Call(kDesktopLaunch, "isLaunchAtLoginEnabled").value, EncodableValue(true));

  EXPECT_EQ(ui_.Call(kDesktopLaunch, "setLaunchAtLoginEnabled", Args(Map({{"enabled", false}}))).kind, Kind::kSuccess);
  EXPECT_EQ(ReadRaw(HKEY_CURRENT_USER, kRunKey, kRunValueName), std::nullopt);
  // Turning it off again succeeds even with no value left to delete.
  EXPECT_EQ(ui_.Call(kDesktopLaunch, "setLaunchAtLoginEnabled", Args(Map({{"enabled", false}}))).kind, Kind::kSuccess);
  EXPECT_EQ(ui_.Call(kDesktopLaunch, "isLaunchAtLoginEnabled").value, EncodableValue(false));
}

TEST_F(ChannelsTest, LaunchAtLoginWithoutABoolTurnsItOff) {
  // No arguments, a bare bool outside a map, an empty map, an integer and the text "true": none
  // gives enabled as a bool, and each turns the setting off.
  const std::unique_ptr<EncodableValue> cases[] = {nullptr, Args(EncodableValue(true)), Args(Map({})),
                                                   Args(Map({{"enabled", 1}})), Args(Map({{"enabled", "true"}}))};
  for (const auto& arguments : cases) {
    // Re-enabled before each case, so the switch to off can be seen.
    ASSERT_TRUE(SetLaunchAtLoginEnabled(true));
    EXPECT_EQ(ui_.Call(kDesktopLaunch, "setLaunchAtLoginEnabled", arguments ? Args(*arguments) : nullptr).kind,
              Kind::kSuccess);
    EXPECT_EQ(ReadRaw(HKEY_CURRENT_USER, kRunKey, kRunValueName), std::nullopt);
  }
}

TEST_F(ChannelsTest, LaunchValueOfAnotherInstallReadsOnAndIsOverwritten) {
  // A value pointing at another install counts as on, and enabling replaces it with this process's
  // path.
  testing::WriteRaw(HKEY_CURRENT_USER, kRunKey, kRunValueName, Text(L"\"D:\\Old Place\\vexaapp.exe\""));
  EXPECT_EQ(ui_.Call(kDesktopLaunch, "isLaunchAtLoginEnabled").value, EncodableValue(true));
  EXPECT_EQ(ui_.Call(kDesktopLaunch, "setLaunchAtLoginEnabled", Args(Map({{"enabled", true}}))).kind, Kind::kSuccess);
  EXPECT_EQ(ReadRaw(HKEY_CURRENT_USER, kRunKey, kRunValueName), Text(QuotedOwnPath()));

  // An empty value reads as off.
  testing::WriteRaw(HKEY_CURRENT_USER, kRunKey, kRunValueName, Text(L""));
  EXPECT_EQ(ui_.Call(kDesktopLaunch, "isLaunchAtLoginEnabled").value, EncodableValue(false));
}

TEST_F(ChannelsTest, UpdateStateWorksOnAWorkerAndAnswersOnTheUiThread) {
  SetUserProxy(0, std::nullopt);
  Reply reply = ui_.Call(kVpnTunnel, "updateState",
                         Args(Map({{"connected", true}, {"port", 8080}, {"mode", "tun"}, {"wintunEnabled", true}})));
  EXPECT_EQ(reply.kind, Kind::kSuccess);
  // Answered after the handler returned and on this thread, so the reply reached the test through
  // the pumped message loop.
  EXPECT_FALSE(reply.during_call);
  EXPECT_EQ(reply.thread, GetCurrentThreadId());
  EXPECT_EQ(UserProxyEnable(), Dword(1));
  EXPECT_EQ(UserProxyServer(), Text(L"127.0.0.1:8080"));
  EXPECT_EQ(ReadRaw(HKEY_CURRENT_USER, kProxyBackupKey, L"ProxyEnable"), Dword(0));

  // Without "connected" the user's own settings come back.
  reply = ui_.Call(kVpnTunnel, "updateState", Args(Map({{"port", int64_t{8080}}})));
  EXPECT_EQ(reply.kind, Kind::kSuccess);
  // Without connected the backup is restored: proxy off, no server, no backup left.
  EXPECT_EQ(UserProxyEnable(), Dword(0));
  EXPECT_EQ(UserProxyServer(), std::nullopt);
  EXPECT_FALSE(HasProxyBackup());

  // Connected without a port uses the core's default port.
  EXPECT_EQ(ui_.Call(kVpnTunnel, "updateState", Args(Map({{"connected", true}}))).kind, Kind::kSuccess);
  EXPECT_EQ(UserProxyServer(), Text(L"127.0.0.1:7897"));
}

TEST_F(ChannelsTest, UpdateStateRefusesNonMapArgumentsAtOnce) {
  for (auto& arguments : {Args(EncodableValue(EncodableList{EncodableValue(true)})), Args(EncodableValue(true)),
                          std::unique_ptr<EncodableValue>()}) {
    // A list, a bare bool and no arguments are each refused.
    const Reply reply = ui_.Call(kVpnTunnel, "updateState", arguments ? Args(*arguments) : nullptr);
    ExpectError(reply, "invalid_arguments", "connected、wintunEnabled、mode 不能为空");
    // Refused synchronously, from inside the handler, before it returned.
    EXPECT_TRUE(reply.during_call);
  }
  EXPECT_FALSE(HasProxyBackup());
}

TEST_F(ChannelsTest, UpdateStateRefusesAPortOutsideTheRangeWhenConnecting) {
  SetUserProxy(1, L"proxy.corp.example:3128");
  const auto enable_before = UserProxyEnable();
  const auto server_before = UserProxyServer();
  // 0, -1 and 70000 are refused when connecting, with the same message as missing fields, and
  // nothing is written.
  for (int32_t port : {0, -1, 70000}) {
    SCOPED_TRACE(port);
    const Reply reply = ui_.Call(kVpnTunnel, "updateState", Args(Map({{"connected", true}, {"port", port}})));
    ExpectError(reply, "invalid_arguments", "connected、wintunEnabled、mode 不能为空");
    EXPECT_TRUE(reply.during_call);
  }
  // The corporate proxy is untouched and no backup was made.
  EXPECT_EQ(UserProxyEnable(), enable_before);
  EXPECT_EQ(UserProxyServer(), server_before);
  EXPECT_FALSE(HasProxyBackup());
  // A disconnect does not use the port: a bad one does not stop the restore.
  EXPECT_EQ(ui_.Call(kVpnTunnel, "updateState", Args(Map({{"connected", false}, {"port", 0}}))).kind, Kind::kSuccess);
}

// Calls made faster than the store works are applied in call order, each answered after
// its own operation: the last call decides, and the user's own values come back.
TEST_F(ChannelsTest, UpdateStateBurstAppliesInCallOrder) {
  SetUserProxy(1, L"proxy.corp.example:3128");
  const auto enable_before = UserProxyEnable();
  const auto server_before = UserProxyServer();
  // Five rounds of sixteen overlapping calls, each round starting from the user's own settings.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::shared_ptr<testing::PendingCall>> calls;
    // Even i connects on port 8000 + i and odd i disconnects; i = 15 is the last call.
    for (int i = 0; i < 16; ++i) {
      const bool connected = i % 2 == 0;  // ends with a disconnect
      calls.push_back(
          ui_.Start(kVpnTunnel, "updateState", Args(Map({{"connected", connected}, {"port", int32_t{8000 + i}}}))));
    }
    int last_arrival = 0;
    for (const auto& call : calls) {
      // Awaited in start order; a reply that arrived earlier stays in its PendingCall until
      // awaited.
      const Reply reply = ui_.Await(call);
      EXPECT_EQ(reply.kind, Kind::kSuccess);
      EXPECT_EQ(reply.thread, GetCurrentThreadId());
      EXPECT_GT(reply.arrival, last_arrival);  // answered in call order
      last_arrival = reply.arrival;
    }
    // After the final disconnect the backup has been restored and removed.
    EXPECT_EQ(UserProxyEnable(), enable_before);
    EXPECT_EQ(UserProxyServer(), server_before);
    EXPECT_FALSE(HasProxyBackup());
  }
}

TEST_F(ChannelsTest, StoreFailuresBecomeCodedErrors) {
  // Without Internet Settings there is nothing to read or write: every store step fails,
  // the restore of a backup included.
  WriteRaw(HKEY_CURRENT_USER, kProxyBackupKey, L"ProxyEnable", Dword(1));
  // Removing the whole Internet Settings key makes every read and write of the proxy store fail.
  ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, kInternetSettingsKey), ERROR_SUCCESS);
  // Each failing operation maps to its own error code and message.
  ExpectError(ui_.Call(kVpnTunnel, "updateState", Args(Map({{"connected", true}, {"port", 8080}}))), "update_failed",
              "无法设置系统代理");
  ExpectError(ui_.Call(kSystemProxy, "enable", Args(Map({{"host", "127.0.0.1"}, {"port", 8080}}))), "enable_failed",
              "设置系统代理失败");
  ExpectError(ui_.Call(kSystemProxy, "disable"), "disable_failed", "恢复系统代理失败");
  // isActive answers false, not an error, when nothing can be read.
  EXPECT_EQ(ui_.Call(kSystemProxy, "isActive").value, EncodableValue(false));
  // A disconnect is still answered with success here.
  EXPECT_EQ(ui_.Call(kVpnTunnel, "updateState", Args(Map({{"connected", false}}))).kind, Kind::kSuccess);
  // The store never creates Internet Settings.
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kInternetSettingsKey, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace vexa::osint
