#pragma once
// The signed-in user's WinINet proxy settings, the backup of the user's own settings
// taken before the host first points them at its local proxy, and the launch-time
// repairs. All state lives in the registry, so whatever a crashed run left behind is
// finished by the next launch.
//
//   Internet Settings  HKCU "Software\Microsoft\Windows\CurrentVersion\Internet Settings"
//                      "ProxyEnable" REG_DWORD, "ProxyServer" REG_SZ, "AutoConfigURL"
//   backup key         HKCU "Software\vexaapp\SystemProxyBackup": the same three values (the
//                      script's exactly as stored, absent when the user had none); exists
//                      exactly while the host's proxy is (or may still be) in force
//   monitor key        HKLM "Software\vexaapp\SystemProxyMonitor": "Active", "WatchedPid",
//                      "WatchedSessionId" (REG_DWORD) describe a watch whose process end
//                      triggers a restore for that session's user
//
// Operations never throw and never log; a failure is only a false result. Callers run
// them on the one store worker (proxy_store_worker.h), in the order they were asked for;
// enable, restore and clear also hold the process-wide, re-entrant proxy-store lock for
// their whole check-and-write, so that no two of them ever interleave and a backup is
// never restored twice.
//
// What counts as the product's own proxy is decided by the rule both programs share
// (common/product_proxy.h). A current value that is the product's own is never taken
// for the user's: when the service has already pointed the user's settings at the core,
// the user's own values are the ones the service keeps aside
// (common/win/profile_proxy_backup.h). While the host's proxy is on, the user's proxy
// script ("AutoConfigURL") is set aside with the backup, because WinINet would use the
// script and let traffic bypass the core; the restore puts it back byte for byte.
// "ProxyOverride" is never touched.
#include <windows.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/win/internet_settings.h"
#include "common/win/reg_key.h"

namespace vexa::osint {

inline constexpr const wchar_t* kInternetSettingsKey = win::kInternetSettingsKey;
inline constexpr wchar_t kProxyBackupKey[] = L"Software\\vexaapp\\SystemProxyBackup";
inline constexpr wchar_t kProxyMonitorKey[] = L"Software\\vexaapp\\SystemProxyMonitor";

// "ProxyServer" values are read into a buffer of this size; longer texts read as empty.
// Which value types count is decided in common/win/internet_settings.h.
inline constexpr size_t kProxyServerReadBytes = 1024;

struct ProxySettings {
  uint32_t enabled = 0;                             // "ProxyEnable"; 0 when missing or unreadable
  std::wstring server;                              // "ProxyServer"; empty when missing, unreadable or too long
  std::optional<win::StoredValue> auto_config_url;  // "AutoConfigURL" as stored; none when absent
};

struct ProxySettingsRead {
  bool opened = false;  // the key could be opened for reading; nothing else read if not
  ProxySettings settings;
};

ProxySettingsRead ReadProxySettings(HKEY hive, const wchar_t* subkey);

// Writes `settings` into the user's Internet Settings (which must exist; it is never
// created): "ProxyEnable", "ProxyServer" or, for an empty server, its deletion, and
// "AutoConfigURL" as given or, for none, its deletion. True only when every write
// succeeded; only then is WinINet told that settings changed.
bool ApplyProxySettings(const ProxySettings& settings);

bool HasProxyBackup();

// The core's port from "%LOCALAPPDATA%\vexaapp\Core\port", or 7897.
int ReadCorePort();

// True when the proxy is on and "ProxyServer" is exactly the server text of host and
// port (case matters). Takes no lock.
bool IsSystemProxyActive(std::string_view host, int port);

// Points the user's proxy at host:port and sets the user's proxy script aside; the first
// call also backs up the user's own settings (never the product's own address: see
// above). A backup, once taken, is kept until a restore, so enabling again with another
// port still restores the user's own settings later. False, with nothing written, once
// the session is ending (RefuseEnabling).
bool EnableSystemProxy(std::string_view host, int port);

// Writes the backup back and deletes it. With no backup, only a proxy of the product's
// own is turned off (ClearOwnLeftoverProxy): a user's own server, a corporate proxy for
// example, is never deleted. On failure the backup stays for a later try.
bool RestoreSystemProxy();

// Replaces a proxy of the product's own at the core's port that a lost backup left
// behind with the user's own values where the service still keeps them, or turns it off
// ("ProxyEnable" 0, "ProxyServer" deleted); does nothing while a backup exists or when the
// proxy in force is not the product's. False only when a write failed.
bool ClearOwnLeftoverProxy();

// From now on EnableSystemProxy refuses: the Windows session is ending and the user's
// settings have been put back for good.
void RefuseEnabling();

// Where the launch clean-up reaches processes and other sessions' users.
class WatchedSessionAccess {
 public:
  virtual ~WatchedSessionAccess() = default;
  // True only when the process opens and its exit code reads STILL_ACTIVE.
  virtual bool IsProcessRunning(DWORD pid) = 0;
  // Runs `work` impersonating the user of `session_id`, with the root of that user's
  // hive. False (and `work` not run) when the token or the impersonation fails.
  virtual bool RunAsSessionUser(DWORD session_id, const std::function<void(HKEY user_root)>& work) = 0;
};

// The real processes and sessions of this machine.
WatchedSessionAccess& SystemWatchedSessions();

// Acts on a watch in the monitor key: once the watched process has ended, restores the
// watched session user's settings and resets the watch to zeros.
void RestoreForEndedWatchedProcess();
void RestoreForEndedWatchedProcess(WatchedSessionAccess& sessions);

// The launch-time repair: ended watch, then backup restore, then own leftover proxy.
void RunLaunchProxyCleanup();

// The proxy-store lock. Re-entrant; exists before its first use.
std::recursive_mutex& ProxyStoreLock();

}  // namespace vexa::osint
