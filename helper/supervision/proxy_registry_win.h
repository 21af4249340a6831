#pragma once
// The profiles' WinINet proxy values in the Windows registry: the service's own hive
// (HKEY_CURRENT_USER) and HKEY_USERS\<name>, key
// "Software\Microsoft\Windows\CurrentVersion\Internet Settings". Each write is followed
// by the WinINet settings-changed and refresh notifications (wininet.dll, bound from the
// system folder at first use). Thread-safe.
#include "helper/supervision/proxy_registry.h"

namespace helper::supervision {

class WinProxyRegistry final : public ProxyRegistry {
 public:
  ProxyReading readCurrentUserProxy() override;
  ProxyReading readProxyForSID(const std::string& name) override;
  vexa::Result<std::vector<std::string>> userHiveNames() override;
  vexa::Status setCurrentUserProxyEnableHandler(bool on, const ProxyConfig& config) override;
  vexa::Status setProxyEnableHandler(const std::string& name, bool on,
                                     const ProxyConfig& config) override;
};

// InternetSetOptionW without a handle; a zero result becomes the last system error.
vexa::Status internetSetOption(unsigned long option);

}  // namespace helper::supervision
