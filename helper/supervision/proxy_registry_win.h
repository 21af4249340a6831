#pragma once
// The profiles' WinINet proxy values in the Windows registry: the service's own hive
// (HKEY_CURRENT_USER) and HKEY_USERS\<name>, key
// "Software\Microsoft\Windows\CurrentVersion\Internet Settings". Each write is followed
// by the WinINet settings-changed and refresh notifications (wininet.dll, bound from the
// system folder at first use). The store of kept values is
// HKEY_LOCAL_MACHINE\Software\vexaapp\ProfileProxyBackup (common/win/profile_proxy_backup.h).
// Thread-safe.
#include "helper/supervision/proxy_registry.h"

namespace vexa::helper::supervision {

class WinProxyRegistry final : public ProxyRegistry {
 public:
  ProxyReading readCurrentUserProxy() override;
  ProxyReading readProxyForSID(const std::string& name) override;
  vexa::Result<std::vector<std::string>> UserHiveNames() override;
  vexa::Status setCurrentUserProxyEnableHandler(bool on, const ProxyConfig& config) override;
  vexa::Status setProxyEnableHandler(const std::string& name, bool on, const ProxyConfig& config) override;
  std::string CurrentUserName() override;
  std::optional<ProfileProxyValues> ReadProfileValues(const std::string& name) override;
  vexa::Status WriteProfileValues(const std::string& name, const ProfileProxyValues& values) override;
  vexa::Result<std::vector<std::string>> KeptProfileNames() override;
  std::optional<KeptProxyValues> ReadKept(const std::string& name) override;
  vexa::Status WriteKept(const std::string& name, const KeptProxyValues& kept) override;
  vexa::Status ForgetKept(const std::string& name) override;
};

// InternetSetOptionW without a handle; a zero result becomes the last system error.
vexa::Status internetSetOption(unsigned long option);

}  // namespace vexa::helper::supervision
