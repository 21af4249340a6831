// vexahelper (test build) run as a console daemon against a data directory of its own:
// while something listens on the port named in the "port" file and the test answers
// that the product owns it (VEXA_TEST_PORT_OWNER; Wine reports no owning processes), every
// profile's proxy points at the port; the "disabledSystemProxy" flag and the port going
// away switch every profile off again.
#include <winsock2.h>
#include <windows.h>

#include "tests/win/supervision/loopback_listener_win.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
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
  if (RegQueryValueExW(key, L"ProxyServer", nullptr, nullptr, reinterpret_cast<BYTE*>(server), &size) ==
      ERROR_SUCCESS)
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
    RegNotifyChangeKeyValue(HKEY_USERS, TRUE, REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_NAME,
                            changed, TRUE);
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

std::string ReadAll(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(HelperDaemon, KeepsEveryProfilePointedAtTheCoreWhileItOwnsThePort) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring root = std::wstring(temp) + L"vexa-sup-e2e-" + std::to_wstring(GetCurrentProcessId());
  const std::wstring dataDir = root + L"\\vexaapp";
  CreateDirectoryW(root.c_str(), nullptr);
  ASSERT_TRUE(CreateDirectoryW(dataDir.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);

  supervision_test::LoopbackListener core;  // stands in for the core's SOCKS5 port
  ASSERT_NE(core.port(), 0);
  const std::wstring port = std::to_wstring(core.port());
  std::ofstream((dataDir + L"\\port").c_str()) << std::string(port.begin(), port.end());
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

  const std::wstring logPath = root + L"\\daemon.log";
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE log = CreateFileW(logPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(log, INVALID_HANDLE_VALUE);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = si.hStdError = log;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION pi{};
  const std::wstring exe = ProgramFolder() + L"\\vexahelper_testseams.exe";
  std::wstring line = L"\"" + exe + L"\" daemon";
  ASSERT_TRUE(CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT, env.data(), nullptr, &si, &pi))
      << GetLastError();
  CloseHandle(log);
  // The daemon never outlives the test, whichever way it ends.
  struct EndDaemon {
    PROCESS_INFORMATION& pi;
    ~EndDaemon() {
      TerminateProcess(pi.hProcess, 0);
      WaitForSingleObject(pi.hProcess, 10000);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
  } endDaemon{pi};

  using namespace std::chrono_literals;
  auto on = [&] { return AllProfiles([&](const Proxy& p) { return p.enable == 1 && p.server == ours; }); };
  auto off = [&] { return AllProfiles([](const Proxy& p) { return p.enable == 0; }); };

  EXPECT_TRUE(AwaitRegistry(on, 20s)) << "every profile pointed at " << std::string(ours.begin(), ours.end());

  const std::wstring flag = dataDir + L"\\disabledSystemProxy";
  std::ofstream(flag.c_str()) << "";
  EXPECT_TRUE(AwaitRegistry(off, 20s)) << "the disabled flag switches every profile off";
  DeleteFileW(flag.c_str());
  EXPECT_TRUE(AwaitRegistry(on, 20s)) << "removing the flag switches them back on";

  core.close();  // the core goes away
  EXPECT_TRUE(AwaitRegistry(off, 20s)) << "the port going away switches every profile off";

  // A new port in the port file is followed at the next ticks.
  supervision_test::LoopbackListener again;
  EXPECT_NE(again.port(), 0);
  const std::wstring againPort = std::to_wstring(again.port());
  std::ofstream((dataDir + L"\\port").c_str()) << std::string(againPort.begin(), againPort.end());
  const std::wstring oursAgain = L"127.0.0.1:" + againPort;
  EXPECT_TRUE(AwaitRegistry(
      [&] { return AllProfiles([&](const Proxy& p) { return p.enable == 1 && p.server == oursAgain; }); }, 20s))
      << "a new port is followed";
  // (A console stop cannot be delivered under Wine without a console; the stop's
  // clean-up is covered by the supervisor's own tests.)
  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, 10000);

  const std::string output = ReadAll(logPath);
  EXPECT_NE(output.find("TEST BUILD: port ownership answered by VEXA_TEST_PORT_OWNER=product"),
            std::string::npos)
      << output;
  if (::testing::Test::HasFailure()) ADD_FAILURE() << "daemon output:\n" << output;
  DeleteFileW(logPath.c_str());
  DeleteFileW((dataDir + L"\\port").c_str());
  RemoveDirectoryW(dataDir.c_str());
  RemoveDirectoryW(root.c_str());
}

}  // namespace
