// vexahelper (test build) run as a console daemon against a data directory of its own:
// while something listens on the port named in the "port" file and the test answers
// that the product owns it (VEXA_TEST_PORT_OWNER; Wine reports no owning processes), every
// profile's proxy points at the port; the "disabledSystemProxy" flag and the port going
// away switch the product's proxy off again, and the profiles' own values (a corporate
// proxy with a proxy script, planted in two profiles) are back byte for byte, also after
// the service was killed while the proxy was on and started again.
#include <winsock2.h>
#include <windows.h>

#include "tests/win/supervision/loopback_listener_win.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

const std::wstring kSettings = L"\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

struct Proxy {
  bool opened = false;
  DWORD enable = 0;
  std::wstring server;
};

Proxy Read(HKEY root, const std::wstring& path) {
  Proxy p;
  HKEY key;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return p;
  p.opened = true;
  DWORD size = sizeof p.enable;
  RegQueryValueExW(key, L"ProxyEnable", nullptr, nullptr, reinterpret_cast<BYTE*>(&p.enable), &size);
  wchar_t server[512];
  size = sizeof server;
  if (RegQueryValueExW(key, L"ProxyServer", nullptr, nullptr, reinterpret_cast<BYTE*>(server), &size) == ERROR_SUCCESS)
    p.server.assign(server, size / sizeof(wchar_t) - 1);
  RegCloseKey(key);
  return p;
}

std::vector<std::wstring> UserHives() {
  std::vector<std::wstring> names;
  wchar_t name[256];
  for (DWORD i = 0;; ++i) {
    DWORD len = 256;
    if (RegEnumKeyExW(HKEY_USERS, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    std::wstring n(name, len);
    if (n.size() >= 8 && n.substr(n.size() - 8) == L"_Classes") continue;
    names.push_back(n);
  }
  return names;
}

// Every profile that has Internet Settings (the service's own hive and each HKEY_USERS
// profile) in one state. The service does not create the key where it is missing (a fresh
// prefix's .Default has none), so such profiles are left out; at least one HKEY_USERS
// profile must take part.
bool AllProfiles(const std::function<bool(const Proxy&)>& pred) {
  const Proxy own = Read(HKEY_CURRENT_USER, kSettings.substr(1));
  if (!own.opened || !pred(own)) return false;
  int users = 0;
  for (const auto& name : UserHives()) {
    const Proxy p = Read(HKEY_USERS, name + kSettings);
    if (!p.opened) continue;
    if (!pred(p)) return false;
    ++users;
  }
  return users > 0;
}

// Waits for registry changes (not for time) until `pred` holds or `timeout` passes.
bool AwaitRegistry(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  HANDLE changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  bool ok = false;
  for (;;) {
    RegNotifyChangeKeyValue(HKEY_USERS, TRUE, REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_NAME, changed, TRUE);
    if (pred()) {
      ok = true;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    WaitForSingleObject(changed, static_cast<DWORD>(left.count()));
  }
  CloseHandle(changed);
  return ok;
}

std::wstring ProgramFolder() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring p(path, n);
  return p.substr(0, p.find_last_of(L'\\'));
}

// One value of a profile exactly as stored; nullopt when absent.
using Raw = std::optional<std::pair<DWORD, std::vector<BYTE>>>;
Raw ReadValue(HKEY root, const std::wstring& path, const wchar_t* name) {
  HKEY key;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return std::nullopt;
  BYTE data[1024];
  DWORD size = sizeof data, type = 0;
  const LONG rc = RegQueryValueExW(key, name, nullptr, &type, data, &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  return std::pair(type, std::vector<BYTE>(data, data + size));
}
void WriteValue(HKEY root, const std::wstring& path, const wchar_t* name, const Raw& value) {
  HKEY key;
  if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return;
  if (value)
    RegSetValueExW(key, name, 0, value->first, value->second.data(), static_cast<DWORD>(value->second.size()));
  else
    RegDeleteValueW(key, name);
  RegCloseKey(key);
}
const wchar_t* const kKeptValues[] = {L"ProxyEnable", L"ProxyServer", L"ProxyOverride", L"AutoConfigURL"};

std::string ReadAll(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(HelperDaemon, KeepsEveryProfilePointedAtTheCoreWhileItOwnsThePort) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring root = std::wstring(temp) + L"vexa-sup-e2e-" + std::to_wstring(GetCurrentProcessId());
  const std::wstring data_dir = root + L"\\vexaapp";
  CreateDirectoryW(root.c_str(), nullptr);
  ASSERT_TRUE(CreateDirectoryW(data_dir.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);

  // Two profiles with their own corporate proxy and proxy script: the service's own hive
  // (in this prefix the user's) and one more user's. What was there goes back afterwards.
  const std::wstring own = kSettings.substr(1);
  const std::wstring other_user = L"S-1-5-21-7-7-7-1004";
  const std::wstring other = other_user + kSettings;
  // The service keeps the first values it finds aside: values some earlier run of a
  // service left there would be put back in place of the ones planted here.
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\vexaapp\\ProfileProxyBackup");
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\vexaapp\\ProfileProxyBackup");
  std::vector<std::pair<std::wstring, Raw>> saved;
  for (const wchar_t* name : kKeptValues) saved.emplace_back(name, ReadValue(HKEY_CURRENT_USER, own, name));
  struct Restore {
    const std::wstring& own;
    const std::wstring& other_user;
    std::vector<std::pair<std::wstring, Raw>>& saved;
    ~Restore() {
      for (const auto& [name, value] : saved) WriteValue(HKEY_CURRENT_USER, own, name.c_str(), value);
      RegDeleteTreeW(HKEY_USERS, other_user.c_str());
      RegDeleteKeyW(HKEY_USERS, other_user.c_str());
      RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\vexaapp\\ProfileProxyBackup");
      RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\vexaapp\\ProfileProxyBackup");
    }
  } restore{own, other_user, saved};
  auto text = [](const std::wstring& t) {
    const BYTE* b = reinterpret_cast<const BYTE*>(t.c_str());
    return Raw(std::pair(DWORD(REG_SZ), std::vector<BYTE>(b, b + (t.size() + 1) * sizeof(wchar_t))));
  };
  const DWORD one = 1;
  const Raw planted[] = {
      Raw(std::pair(DWORD(REG_DWORD),
                    std::vector<BYTE>(reinterpret_cast<const BYTE*>(&one), reinterpret_cast<const BYTE*>(&one) + 4))),
      text(L"proxy.corp.example:3128"), text(L"<local>;*.corp.example"), text(L"http://wpad.corp.example/proxy.pac")};
  for (const std::wstring& path : {own, other})
    for (size_t i = 0; i < 4; ++i) {
      HKEY profiles = path == own ? HKEY_CURRENT_USER : HKEY_USERS;
      WriteValue(profiles, path, kKeptValues[i], planted[i]);
    }
  auto own_values_back = [&] {
    for (const std::wstring& path : {own, other})
      for (size_t i = 0; i < 4; ++i)
        if (ReadValue(path == own ? HKEY_CURRENT_USER : HKEY_USERS, path, kKeptValues[i]) != planted[i]) return false;
    return true;
  };

  vexa::helper::supervision::testing::LoopbackListener core;  // stands in for the core's SOCKS5 port
  ASSERT_NE(core.port(), 0);
  const std::wstring port = std::to_wstring(core.port());
  std::ofstream((data_dir + L"\\port").c_str()) << std::string(port.begin(), port.end());
  const std::wstring ours = L"127.0.0.1:" + port;

  // The daemon's environment: ours plus the data directory and the ownership answer.
  std::wstring env;
  for (const wchar_t* e = GetEnvironmentStringsW(); *e; e += wcslen(e) + 1) {
    std::wstring entry(e);
    if (_wcsnicmp(entry.c_str(), L"PROGRAMDATA=", 12) == 0) continue;
    env += entry + L'\0';
  }
  env += L"PROGRAMDATA=" + root + L'\0';
  env += std::wstring(L"VEXA_TEST_PORT_OWNER=product") + L'\0';
  env += std::wstring(L"HELPER_LOG_LEVEL=info") + L'\0';
  env += L'\0';

  const std::wstring log_path = root + L"\\daemon.log";
  const std::wstring exe = ProgramFolder() + L"\\vexahelper_testseams.exe";
  // Starts the daemon with its output appended to the log.
  auto start_daemon = [&](PROCESS_INFORMATION& pi) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE log = CreateFileW(log_path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, &inherit, OPEN_ALWAYS, 0, nullptr);
    if (log == INVALID_HANDLE_VALUE) return false;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = si.hStdError = log;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    std::wstring line = L"\"" + exe + L"\" daemon";
    const bool started = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                        env.data(), nullptr, &si, &pi);
    CloseHandle(log);
    return started;
  };
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(start_daemon(pi)) << GetLastError();
  // The daemon never outlives the test, whichever way it ends.
  struct EndDaemon {
    PROCESS_INFORMATION& pi;
    void operator()() {
      if (pi.hProcess == nullptr) return;
      TerminateProcess(pi.hProcess, 0);
      WaitForSingleObject(pi.hProcess, 10000);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
      pi = PROCESS_INFORMATION{};
    }
    ~EndDaemon() { (*this)(); }
  } end_daemon{pi};

  using namespace std::chrono_literals;
  auto on = [&] { return AllProfiles([&](const Proxy& p) { return p.enable == 1 && p.server == ours; }); };

  EXPECT_TRUE(AwaitRegistry(on, 20s)) << "every profile pointed at " << std::string(ours.begin(), ours.end());
  EXPECT_EQ(ReadValue(HKEY_USERS, other, L"AutoConfigURL"), std::nullopt) << "the proxy script is set aside while on";

  const std::wstring flag = data_dir + L"\\disabledSystemProxy";
  std::ofstream(flag.c_str()) << "";
  EXPECT_TRUE(AwaitRegistry(own_values_back, 20s)) << "the disabled flag puts every profile's own values back";
  DeleteFileW(flag.c_str());
  EXPECT_TRUE(AwaitRegistry(on, 20s)) << "removing the flag switches them back on";

  core.Close();  // the core goes away
  EXPECT_TRUE(AwaitRegistry(own_values_back, 20s)) << "the port going away puts every profile's own values back";

  // A new port in the port file is followed at the next ticks.
  vexa::helper::supervision::testing::LoopbackListener again;
  EXPECT_NE(again.port(), 0);
  const std::wstring again_port = std::to_wstring(again.port());
  std::ofstream((data_dir + L"\\port").c_str()) << std::string(again_port.begin(), again_port.end());
  const std::wstring ours_again = L"127.0.0.1:" + again_port;
  EXPECT_TRUE(AwaitRegistry(
      [&] { return AllProfiles([&](const Proxy& p) { return p.enable == 1 && p.server == ours_again; }); }, 20s))
      << "a new port is followed";

  // The service dies while the proxy is on (a console stop cannot be delivered under
  // Wine without a console; the stop's clean-up is covered by the supervisor's own tests).
  // The next service, started with the core gone, puts the kept values back.
  end_daemon();
  again.Close();
  EXPECT_FALSE(own_values_back());
  ASSERT_TRUE(start_daemon(pi)) << GetLastError();
  EXPECT_TRUE(AwaitRegistry(own_values_back, 20s)) << "the values kept before the crash are put back by the next start";
  end_daemon();

  const std::string output = ReadAll(log_path);
  EXPECT_NE(output.find("TEST BUILD: port ownership answered by VEXA_TEST_PORT_OWNER=product"), std::string::npos)
      << output;
  if (::testing::Test::HasFailure()) ADD_FAILURE() << "daemon output:\n" << output;
  DeleteFileW(log_path.c_str());
  DeleteFileW((data_dir + L"\\port").c_str());
  RemoveDirectoryW(data_dir.c_str());
  RemoveDirectoryW(root.c_str());
}

}  // namespace
