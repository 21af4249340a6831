#pragma once
// The seam in front of the profiles' WinINet proxy values: the service's own hive
// (HKEY_CURRENT_USER) and every subkey of HKEY_USERS, and the store where the service
// keeps each profile's own values aside (common/win/profile_proxy_backup.h). The Windows
// binding is proxy_registry_win.cpp; the Linux build keeps the values in memory
// (memory_proxy_registry.h). Calls may come from several threads at once.
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "helper/supervision/kept_proxy.h"

namespace vexa::helper::supervision {

// The settings to write.
struct ProxyConfig {
  std::string Server;      // "127.0.0.1:<port>"
  std::string BypassList;  // empty when switching off
};

// One profile's proxy: ok is false when the key cannot be read; server is read only
// when enabled.
struct ProxyReading {
  bool ok = false;
  bool enabled = false;
  std::string server;
};

class ProxyRegistry {
 public:
  virtual ~ProxyRegistry() = default;

  virtual ProxyReading readCurrentUserProxy() = 0;
  virtual ProxyReading readProxyForSID(const std::string& name) = 0;

  // Every subkey name of HKEY_USERS, unfiltered, in enumeration order. Errors read
  // "failed to open HKEY_USERS: ..." or "failed to read subkeys: ...".
  virtual vexa::Result<std::vector<std::string>> UserHiveNames() = 0;

  // Switching on writes "ProxyEnable" 1, "ProxyServer", and "ProxyOverride" when the
  // bypass list is not empty, and deletes "AutoConfigURL" (a proxy script would win over
  // the product's proxy); switching off writes "ProxyEnable" 0 only. Then tells WinINet
  // that the settings changed. The first failure is returned.
  virtual vexa::Status setCurrentUserProxyEnableHandler(bool on, const ProxyConfig& config) = 0;
  virtual vexa::Status setProxyEnableHandler(const std::string& name, bool on, const ProxyConfig& config) = 0;

  // Profiles are named as in HKEY_USERS; the service's own hive goes by the SID of the
  // service's account (the name it has there too).
  virtual std::string CurrentUserName() = 0;
  // The four values of a profile exactly as stored; nullopt when its Internet Settings
  // cannot be read (the profile is not loaded, for one).
  virtual std::optional<ProfileProxyValues> ReadProfileValues(const std::string& name) = 0;
  // Writes the four values back byte for byte (an absent one is deleted), then tells
  // WinINet. The first failed write is returned; a failed notification is only logged
  // (the values are back all the same).
  virtual vexa::Status WriteProfileValues(const std::string& name, const ProfileProxyValues& values) = 0;

  // The store of kept values; it outlives the service process.
  virtual vexa::Result<std::vector<std::string>> KeptProfileNames() = 0;
  virtual std::optional<KeptProxyValues> ReadKept(const std::string& name) = 0;
  virtual vexa::Status WriteKept(const std::string& name, const KeptProxyValues& kept) = 0;
  virtual vexa::Status ForgetKept(const std::string& name) = 0;
};

}  // namespace vexa::helper::supervision
