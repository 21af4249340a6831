#include "host/os_integration/proxy_store.h"

#include <wininet.h>

#include <atomic>

#include "common/product_proxy.h"
#include "common/utf.h"
#include "common/win/internet_settings.h"
#include "common/win/profile_proxy_backup.h"
#include "common/win/reg_key.h"
#include "common/win/security_descriptor.h"
#include "common/win/unique_handle.h"
#include "host/os_integration/channels.h"
#include "host/os_integration/core_port.h"
#include "host/os_integration/proxy_server_text.h"
#include "host/os_integration/wide_text_win.h"

namespace vexa::osint {
namespace {

constexpr const wchar_t* kProxyEnable = win::kProxyEnableValue;
constexpr const wchar_t* kProxyServer = win::kProxyServerValue;
constexpr const wchar_t* kAutoConfigUrl = win::kAutoConfigUrlValue;

std::atomic<bool> g_enabling_refused{false};

// The writes of a settings triple into an open key: "ProxyEnable", then "ProxyServer" or
// its deletion for an empty server (a missing value is fine, so the delete is not
// checked), then "AutoConfigURL" as stored or its deletion.
bool WriteSettingsInto(const win::RegKey& key, const ProxySettings& settings) {
  const bool enable_written = key.WriteDword(kProxyEnable, settings.enabled) == ERROR_SUCCESS;
  bool server_written = true;
  if (!settings.server.empty()) {
    server_written = key.WriteText(kProxyServer, settings.server) == ERROR_SUCCESS;
  } else {
    (void)key.DeleteValue(kProxyServer);
  }
  const bool script_written = key.WriteStored(kAutoConfigUrl, settings.auto_config_url) == ERROR_SUCCESS;
  return enable_written && server_written && script_written;
}

// Writes into an existing Internet Settings key of `user_root`; never creates it.
bool WriteInternetSettings(HKEY user_root, const ProxySettings& settings) {
  win::RegKey key;
  if (key.Open(user_root, kInternetSettingsKey, KEY_SET_VALUE) != ERROR_SUCCESS) return false;
  return WriteSettingsInto(key, settings);
}

// Tells running WinINet clients to re-read the settings; their answers do not matter.
void NotifyWinInet() {
  InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
  InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
}

bool ApplyProxySettingsIn(HKEY user_root, const ProxySettings& settings) {
  if (!WriteInternetSettings(user_root, settings)) return false;
  NotifyWinInet();
  return true;
}

bool SameServerText(const std::wstring& server, std::string_view host, int port) {
  return ToU16(server) == ServerText(host, port);
}

bool IsProductServer(const std::wstring& server, int port) {
  const std::optional<std::string> utf8 = WideToUtf8(server);
  return utf8 && IsProductProxyServer(*utf8, port);
}

// What the user had before the product's proxy: what the service keeps aside for this
// user's profile when it has pointed the profile at the core, otherwise the proxy off
// with the user's script as it is.
ProxySettings UsersOwnBehindTheProduct(const ProxySettings& current) {
  const std::wstring sid = win::ProcessUserSid();
  if (!sid.empty()) {
    const std::wstring kept = std::wstring(win::kProfileProxyBackupKey) + L"\\" + sid;
    const ProxySettingsRead read = ReadProxySettings(HKEY_LOCAL_MACHINE, kept.c_str());
    if (read.opened) return read.settings;
  }
  return ProxySettings{0, L"", current.auto_config_url};
}

bool ClearOwnLeftoverProxyIn(HKEY user_root) {
  std::lock_guard lock(ProxyStoreLock());
  if (ReadProxySettings(user_root, kProxyBackupKey).opened) return true;
  const ProxySettingsRead current = ReadProxySettings(user_root, kInternetSettingsKey);
  if (!current.opened || current.settings.enabled == 0 || !IsProductServer(current.settings.server, ReadCorePort())) {
    return true;
  }
  // The service may still keep this user's own values from before (both programs ended
  // without putting them back): those are what the user had, not "no proxy".
  const ProxySettings users_own = user_root == HKEY_CURRENT_USER
                                      ? UsersOwnBehindTheProduct(current.settings)
                                      : ProxySettings{0, L"", current.settings.auto_config_url};
  return ApplyProxySettingsIn(user_root, users_own);
}

bool RestoreSystemProxyIn(HKEY user_root) {
  std::lock_guard lock(ProxyStoreLock());
  const ProxySettingsRead saved = ReadProxySettings(user_root, kProxyBackupKey);
  if (!saved.opened) return ClearOwnLeftoverProxyIn(user_root);
  if (!WriteInternetSettings(user_root, saved.settings)) return false;
  RegDeleteTreeW(user_root, kProxyBackupKey);
  NotifyWinInet();
  return true;
}

class SystemSessions final : public WatchedSessionAccess {
 public:
  bool IsProcessRunning(DWORD pid) override {
    const win::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return false;
    DWORD code = 0;
    return GetExitCodeProcess(process.get(), &code) && code == STILL_ACTIVE;
  }

  bool RunAsSessionUser(DWORD session_id, const std::function<void(HKEY)>& work) override;
};

}  // namespace

std::recursive_mutex& ProxyStoreLock() {
  static std::recursive_mutex lock;
  return lock;
}

ProxySettingsRead ReadProxySettings(HKEY hive, const wchar_t* subkey) {
  ProxySettingsRead read;
  win::RegKey key;
  if (key.Open(hive, subkey, KEY_READ) != ERROR_SUCCESS) return read;
  read.opened = true;
  win::InternetProxyValues values = win::ReadInternetProxyValues(key, kProxyServerReadBytes);
  read.settings.enabled = values.enable;
  read.settings.server = std::move(values.server);
  read.settings.auto_config_url = key.ReadStored(kAutoConfigUrl);
  return read;
}

bool ApplyProxySettings(const ProxySettings& settings) { return ApplyProxySettingsIn(HKEY_CURRENT_USER, settings); }

bool HasProxyBackup() { return ReadProxySettings(HKEY_CURRENT_USER, kProxyBackupKey).opened; }

int ReadCorePort() {
  wchar_t local_app_data[MAX_PATH] = {};
  const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", local_app_data, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return kDefaultCorePort;
  const std::wstring path = std::wstring(local_app_data) + L"\\vexaapp\\Core\\port";
  const win::UniqueHandle file(
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return kDefaultCorePort;
  char bytes[kCorePortFileReadLimit + 1] = {};
  DWORD read = 0;
  if (!ReadFile(file.get(), bytes, kCorePortFileReadLimit, &read, nullptr) || read == 0) return kDefaultCorePort;
  return ParseCorePort(std::string_view(bytes, read));
}

bool IsSystemProxyActive(std::string_view host, int port) {
  const ProxySettingsRead current = ReadProxySettings(HKEY_CURRENT_USER, kInternetSettingsKey);
  return current.opened && current.settings.enabled != 0 && SameServerText(current.settings.server, host, port);
}

bool EnableSystemProxy(std::string_view host, int port) {
  std::lock_guard lock(ProxyStoreLock());
  if (g_enabling_refused.load()) return false;
  const ProxySettingsRead current = ReadProxySettings(HKEY_CURRENT_USER, kInternetSettingsKey);
  if (!current.opened) return false;
  const ProxySettings desired{1, ToWide(ServerText(host, port)), std::nullopt};

  if (!HasProxyBackup()) {
    // The product's own address in force (the service's tick came first, or a crash left
    // it) is not what the user had.
    const bool products =
        IsProductServer(current.settings.server, port) || IsProductServer(current.settings.server, ReadCorePort());
    const ProxySettings users_own = products ? UsersOwnBehindTheProduct(current.settings) : current.settings;
    win::RegKey backup;
    if (backup.Create(HKEY_CURRENT_USER, kProxyBackupKey, KEY_SET_VALUE) != ERROR_SUCCESS) return false;
    // A half-written backup may remain and then counts as one; the proxy stays untouched.
    if (!WriteSettingsInto(backup, users_own)) return false;
  } else if (current.settings.enabled != 0 && current.settings.server == desired.server &&
             !current.settings.auto_config_url) {
    return true;
  }
  return ApplyProxySettings(desired);
}

bool RestoreSystemProxy() { return RestoreSystemProxyIn(HKEY_CURRENT_USER); }

bool ClearOwnLeftoverProxy() { return ClearOwnLeftoverProxyIn(HKEY_CURRENT_USER); }

void RefuseEnabling() {
  std::lock_guard lock(ProxyStoreLock());
  g_enabling_refused.store(true);
}

bool SystemSessions::RunAsSessionUser(DWORD session_id, const std::function<void(HKEY)>& work) {
  // Bound by name: the session functions are not present everywhere the host runs.
  using QueryUserToken = BOOL(WINAPI*)(ULONG, PHANDLE);
  win::UniqueHandle token;
  {
    const win::UniqueModule wtsapi(LoadLibraryExW(L"wtsapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
    if (!wtsapi) return false;
    auto query = reinterpret_cast<QueryUserToken>(GetProcAddress(wtsapi.get(), "WTSQueryUserToken"));
    if (query == nullptr || !query(session_id, token.receive())) return false;
  }
  if (!ImpersonateLoggedOnUser(token.get())) return false;
  bool ran = false;
  {
    // HKEY_CURRENT_USER is cached per process and keeps naming the host's own user;
    // the impersonated user's hive is opened explicitly.
    win::RegKey user_root;
    if (user_root.OpenCurrentUser(KEY_READ | KEY_WRITE) == ERROR_SUCCESS) {
      work(user_root.get());
      ran = true;
    }
  }
  RevertToSelf();
  return ran;
}

WatchedSessionAccess& SystemWatchedSessions() {
  static SystemSessions sessions;
  return sessions;
}

void RestoreForEndedWatchedProcess() { RestoreForEndedWatchedProcess(SystemWatchedSessions()); }

void RestoreForEndedWatchedProcess(WatchedSessionAccess& sessions) {
  constexpr DWORD kNoSession = 0xFFFFFFFF;
  DWORD pid = 0;
  DWORD session = kNoSession;
  {
    win::RegKey monitor;
    if (monitor.Open(HKEY_LOCAL_MACHINE, kProxyMonitorKey, KEY_READ) != ERROR_SUCCESS) return;
    DWORD active = 0;
    if (monitor.ReadDword(L"Active", &active) != ERROR_SUCCESS || active == 0) return;
    if (monitor.ReadDword(L"WatchedPid", &pid) != ERROR_SUCCESS) return;
    if (monitor.ReadDword(L"WatchedSessionId", &session) != ERROR_SUCCESS) return;
  }
  if (pid != 0 && sessions.IsProcessRunning(pid)) return;
  if (session != kNoSession) {
    (void)sessions.RunAsSessionUser(session, [](HKEY user_root) { (void)RestoreSystemProxyIn(user_root); });
  }
  win::RegKey monitor;
  if (monitor.Create(HKEY_LOCAL_MACHINE, kProxyMonitorKey, KEY_SET_VALUE) != ERROR_SUCCESS) return;
  (void)monitor.WriteDword(L"Active", 0);
  (void)monitor.WriteDword(L"WatchedPid", 0);
  (void)monitor.WriteDword(L"WatchedSessionId", 0);
}

void RunLaunchProxyCleanup() {
  RestoreForEndedWatchedProcess();
  (void)::RestoreSystemProxyIfBackedUp();
  (void)ClearOwnLeftoverProxy();
}

}  // namespace vexa::osint

bool RestoreSystemProxyIfBackedUp() {
  using namespace vexa::osint;
  std::lock_guard lock(ProxyStoreLock());
  return !HasProxyBackup() || RestoreSystemProxy();
}
