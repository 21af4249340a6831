/*
 * Exercises the Windows proxy registry binding and SystemProxy against every user hive under
 * HKEY_USERS, including a Classes hive, a .bak hive and two extra profiles that the fixture
 * plants. SetUp records each hive's ProxyEnable, ProxyServer and ProxyOverride. TearDown removes
 * the planted hives and the machine-wide backup key, then writes the recorded values back. Tests
 * switch the proxy on and off through SystemProxy and read raw registry values to check which
 * profiles were written, which were skipped, and that values of unusual types come back byte for
 * byte.
 */
#include "helper/supervision/proxy_registry_win.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "common/win/profile_proxy_backup.h"
#include "helper/logging/log.h"
#include "helper/time/clock.h"
#include "helper/supervision/system_proxy.h"

namespace vexa::helper::supervision {
namespace {

// The leading backslash lets it be appended to a hive name; substr(1) drops it for paths under
// HKEY_CURRENT_USER.
const std::wstring kSettings = L"\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// Extra profiles this test adds under HKEY_USERS of its own prefix.
const std::wstring kClasses = L"S-1-5-21-7-7-7-1001_Classes";
const std::wstring kBackup = L"S-1-5-21-7-7-7-1001.bak";
const std::wstring kExtra = L"S-1-5-21-7-7-7-1002";
const std::wstring kSecond = L"S-1-5-21-7-7-7-1003";

// An absent value stays nullopt, so equality tells a missing value from an empty one; Values{0}
// means enable 0 with no server or bypass.
struct Values {
  std::optional<DWORD> enable;
  std::optional<std::wstring> server, proxy_override;
  bool operator==(const Values&) const = default;
};

std::optional<std::wstring> ReadString(HKEY key, const wchar_t* name) {
  wchar_t buffer[1024];
  DWORD size = sizeof buffer, type = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(buffer, size / sizeof(wchar_t) - 1);
}

Values Read(HKEY root, const std::wstring& path) {
  Values v;
  HKEY key;
  // A key that cannot be opened yields all-empty Values rather than an error.
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return v;
  DWORD value = 0, size = sizeof value;
  // Only data that fits in a DWORD is read; an 8-byte REG_QWORD fails the query and leaves enable
  // empty.
  if (RegQueryValueExW(key, L"ProxyEnable", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS)
    v.enable = value;
  v.server = ReadString(key, L"ProxyServer");
  v.proxy_override = ReadString(key, L"ProxyOverride");
  RegCloseKey(key);
  return v;
}

void Write(HKEY root, const std::wstring& path, const Values& v) {
  HKEY key;
  // ASSERT_EQ in a void helper returns from Write only, not from the calling test.
  ASSERT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr), ERROR_SUCCESS);
  auto put = [&](const wchar_t* name, const std::optional<std::wstring>& s) {
    // An empty optional deletes the value, so Write can restore a profile where the value was
    // absent.
    if (s)
      RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(s->c_str()),
                     static_cast<DWORD>((s->size() + 1) * sizeof(wchar_t)));
    else
      RegDeleteValueW(key, name);
  };
  if (v.enable)
    RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&*v.enable), 4);
  else
    RegDeleteValueW(key, L"ProxyEnable");
  put(L"ProxyServer", v.server);
  put(L"ProxyOverride", v.proxy_override);
  RegCloseKey(key);
}

// Every profile the prefix has, plus three of the test's own; restored afterwards.
class AllUsersRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The current user's settings are saved under the empty name, which TearDown uses to tell them
    // from the HKEY_USERS hives.
    saved_[L""] = Read(HKEY_CURRENT_USER, kSettings.substr(1));
    for (const auto& name : Hives()) saved_[name] = Read(HKEY_USERS, name + kSettings);
    // Each planted hive starts with ProxyEnable 0 and no server or bypass.
    for (const auto& name : {kClasses, kBackup, kExtra, kSecond}) Write(HKEY_USERS, name + kSettings, Values{0});
  }
  void TearDown() override {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, vexa::win::kProfileProxyBackupKey);
    // RegDeleteTreeW empties the key, and RegDeleteKeyW then removes the key itself.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, vexa::win::kProfileProxyBackupKey);
    for (const auto& name : {kClasses, kBackup, kExtra, kSecond}) {
      RegDeleteTreeW(HKEY_USERS, name.c_str());
      RegDeleteKeyW(HKEY_USERS, name.c_str());
    }
    for (const auto& [name, values] : saved_)
      if (name.empty())
        Write(HKEY_CURRENT_USER, kSettings.substr(1), values);
      else if (name != kClasses && name != kBackup && name != kExtra && name != kSecond)
        Write(HKEY_USERS, name + kSettings, values);
  }
  static std::vector<std::wstring> Hives() {
    std::vector<std::wstring> names;
    wchar_t name[256];
    // Enumerates until RegEnumKeyExW fails; len is reset each round because the call overwrites it
    // with the name's length.
    for (DWORD i = 0;; ++i) {
      DWORD len = 256;
      if (RegEnumKeyExW(HKEY_USERS, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      names.emplace_back(name, len);
    }
    return names;
  }
  SystemProxy Proxy() {
    SystemProxyDeps deps;
    deps.registry = &registry_;
    deps.clock = &clock_;
    // Every reading is reported as the product's own port.
    deps.port_owned_by_product = [](const runtime_files::DataDirReading&) { return true; };
    return SystemProxy(deps);
  }

  WinProxyRegistry registry_;
  SteadyClock clock_;
  std::map<std::wstring, Values> saved_;
};

TEST_F(AllUsersRegistry, ListsTheDefaultAndUserHives) {
  auto names = registry_.UserHiveNames();
  ASSERT_TRUE(names) << names.error().message;
  auto has = [&](auto pred) { return std::any_of(names->begin(), names->end(), pred); };
  EXPECT_TRUE(has([](const std::string& n) { return _stricmp(n.c_str(), ".default") == 0; }));
  EXPECT_TRUE(has([](const std::string& n) { return n.rfind("S-1-5-21-", 0) == 0; }));
  // The planted Classes hive must appear, so UserHiveNames does not filter such names out of its
  // list.
  EXPECT_TRUE(has([](const std::string& n) { return n == "S-1-5-21-7-7-7-1001_Classes"; }));
}

TEST_F(AllUsersRegistry, SwitchingOnWritesEveryKeptProfileAndOffWritesOnlyEnable) {
  SystemProxy proxy = Proxy();
  // kProxyBypassList is narrow; it is widened char by char so it can be compared with the
  // registry's wide strings.
  const std::wstring bypass(kProxyBypassList.begin(), kProxyBypassList.end());
  proxy.setProxyEnable(true, ProxyConfig{"127.0.0.1:7897", std::string(kProxyBypassList)});
  const Values ours{1, L"127.0.0.1:7897", bypass};
  EXPECT_EQ(Read(HKEY_CURRENT_USER, kSettings.substr(1)), ours);
  for (const auto& name : Hives()) {
    // The Classes and .bak hives must stay at their planted values, which is checked below.
    if (name == kClasses || name == kBackup) continue;
    EXPECT_EQ(Read(HKEY_USERS, name + kSettings), ours) << std::string(name.begin(), name.end());
  }
  EXPECT_EQ(Read(HKEY_USERS, kClasses + kSettings), Values{0});
  EXPECT_EQ(Read(HKEY_USERS, kBackup + kSettings), Values{0});
  EXPECT_TRUE(proxy.systemProxyIsOurs(ProxyIdentity{"127.0.0.1:7897", "7897"}));

  proxy.setProxyEnable(false, ProxyConfig{});
  // Switching off leaves the extra profile at enable 0 with nothing else, and puts the current
  // user back to the values saved in SetUp.
  EXPECT_EQ(Read(HKEY_USERS, kExtra + kSettings), Values{0});
  EXPECT_EQ(Read(HKEY_CURRENT_USER, kSettings.substr(1)), saved_[L""]);
  EXPECT_FALSE(proxy.systemProxyIsOurs(ProxyIdentity{"127.0.0.1:7897", "7897"}));
}

// A corporate proxy with a bypass list and a proxy script in two profiles, some values of
// unusual types: switched on and off by the service, every value is back byte for byte.
// While on, the profiles' own values are kept where users cannot write, and the script is
// out of the way.
TEST_F(AllUsersRegistry, OwnValuesOfEveryProfileComeBackByteForByte) {
  const std::wstring& second = kSecond;
  const wchar_t server[] = L"%PROXY%:3128";  // REG_EXPAND_SZ, not expanded
  const wchar_t bypass[] = L"<local>;*.corp.example";
  const wchar_t script[] = L"http://wpad.corp.example/proxy.pac";
  const ULONGLONG on = 1;  // REG_QWORD
  // Maps each hive to the value names, types and raw bytes written there.
  std::map<std::wstring, std::vector<std::pair<std::wstring, std::pair<DWORD, std::vector<BYTE>>>>> planted;
  auto bytes = [](const void* data, size_t size) {
    return std::vector<BYTE>(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + size);
  };
  for (const std::wstring& name : {kExtra, second}) {
    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, (name + kSettings).c_str(), 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    planted[name] = {{L"ProxyEnable", {REG_QWORD, bytes(&on, sizeof on)}},
                     {L"ProxyServer", {REG_EXPAND_SZ, bytes(server, sizeof server)}},
                     {L"ProxyOverride", {REG_SZ, bytes(bypass, sizeof bypass)}},
                     {L"AutoConfigURL", {REG_SZ, bytes(script, sizeof script - sizeof(wchar_t))}}};  // no NUL
    for (const auto& [value, raw] : planted[name])
      RegSetValueExW(key, value.c_str(), 0, raw.first, raw.second.data(), static_cast<DWORD>(raw.second.size()));
    RegCloseKey(key);
  }
  std::map<std::wstring, std::map<std::wstring, std::optional<std::pair<DWORD, std::vector<BYTE>>>>> before;
  auto raw = [](const std::wstring& name,
                const std::wstring& value) -> std::optional<std::pair<DWORD, std::vector<BYTE>>> {
    HKEY key;
    if (RegOpenKeyExW(HKEY_USERS, (name + kSettings).c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
      return std::nullopt;
    // 512 bytes holds every planted value.
    BYTE data[512];
    DWORD size = sizeof data, type = 0;
    const LONG rc = RegQueryValueExW(key, value.c_str(), nullptr, &type, data, &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return std::nullopt;
    return std::pair(type, std::vector<BYTE>(data, data + size));
  };

  // As the registry keeps them (it may add a terminator the writer left out).
  for (const std::wstring& name : {kExtra, second})
    for (const auto& [value, written] : planted[name]) before[name][value] = raw(name, value);

  SystemProxy proxy = Proxy();
  proxy.setProxyEnable(true, ProxyConfig{"127.0.0.1:7897", std::string(kProxyBypassList)});
  for (const std::wstring& name : {kExtra, second}) {
    EXPECT_EQ(Read(HKEY_USERS, name + kSettings).server, L"127.0.0.1:7897");
    EXPECT_EQ(raw(name, L"AutoConfigURL"), std::nullopt) << "the script is out of the way while on";
    // Each profile's own values are kept in a subkey of the machine-wide backup key named after
    // the hive.
    const std::wstring kept = std::wstring(vexa::win::kProfileProxyBackupKey) + L"\\" + name;
    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kept.c_str(), 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
    RegCloseKey(key);
  }

  proxy.setProxyEnable(false, ProxyConfig{});
  for (const std::wstring& name : {kExtra, second})
    for (const auto& [value, expected] : before[name]) {
      // Every planted value was readable before, so an empty expectation would mean the snapshot
      // itself failed.
      ASSERT_TRUE(expected.has_value());
      EXPECT_EQ(raw(name, value), expected) << std::string(value.begin(), value.end());
    }
  auto kept = registry_.KeptProfileNames();
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(*kept, std::vector<std::string>{}) << "kept values are forgotten once they are back";
}

TEST_F(AllUsersRegistry, ReadingsAcceptQwordAndExpandableServer) {
  HKEY key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, (kExtra + kSettings).c_str(), 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
  ULONGLONG on = 1;
  RegSetValueExW(key, L"ProxyEnable", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&on), sizeof on);
  const wchar_t server[] = L"%HOST%:8080";
  RegSetValueExW(key, L"ProxyServer", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(server), sizeof server);
  RegCloseKey(key);
  // The QWORD 1 must read as enabled, and the expandable server must be returned as stored,
  // unexpanded.
  ProxyReading reading = registry_.readProxyForSID("S-1-5-21-7-7-7-1002");
  EXPECT_TRUE(reading.ok);
  EXPECT_TRUE(reading.enabled);
  EXPECT_EQ(reading.server, "%HOST%:8080");
  // A SID with no loaded hive gives a reading that is not ok.
  EXPECT_FALSE(registry_.readProxyForSID("S-1-5-21-0-0-0-4242").ok);
}

TEST_F(AllUsersRegistry, ARefreshFailureIsReportedButTheValuesStay) {
  vexa::Status status = registry_.setProxyEnableHandler("S-1-5-21-7-7-7-1002", true, ProxyConfig{"127.0.0.1:7897", ""});
  if (!status) {  // Wine fails the refresh option with 12018
    EXPECT_EQ(status.error().code, 12018u) << status.error().message;
  }
  // Whether or not the refresh succeeded, the hive holds enable 1 and the server, and the empty
  // bypass leaves ProxyOverride absent.
  EXPECT_EQ(Read(HKEY_USERS, kExtra + kSettings), (Values{1, L"127.0.0.1:7897", std::nullopt}));
  vexa::Status missing = registry_.setProxyEnableHandler("S-1-5-21-0-0-0-4242", true, ProxyConfig{});
  ASSERT_FALSE(missing);
  // A missing hive fails with ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(missing.error().code, static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
  HKEY created;
  // The failed write must not create the hive as a side effect.
  EXPECT_NE(RegOpenKeyExW(HKEY_USERS, L"S-1-5-21-0-0-0-4242", 0, KEY_READ, &created), ERROR_SUCCESS);
}

}  // namespace
}  // namespace vexa::helper::supervision
