#include "helper/supervision/proxy_registry_win.h"

#include <windows.h>
#include <wininet.h>

#include <utility>

#include "common/utf.h"
#include "common/win/internet_settings.h"
#include "common/win/reg_key.h"
#include "helper/platform/system_library.h"
#include "helper/platform/win_error.h"

namespace helper::supervision {
namespace {

using platform::WinError;

using vexa::win::RegKey;

constexpr const wchar_t* kInternetSettings = vexa::win::kInternetSettingsKey;

std::wstring ProfileKeyPath(const std::string& name) {
  return vexa::Utf8ToWide(name).value_or(L"?") + L"\\" + kInternetSettings;
}

ProxyReading ReadProxy(HKEY root, const std::wstring& path) {
  RegKey key;
  if (key.Open(root, path.c_str(), KEY_QUERY_VALUE) != ERROR_SUCCESS) return {};
  vexa::win::InternetProxyValues values = vexa::win::ReadInternetProxyValues(key);
  ProxyReading reading{true, values.enable != 0, {}};
  if (reading.enabled) reading.server = vexa::WideToUtf8(values.server).value_or("");
  return reading;
}

LSTATUS WriteString(const RegKey& key, const wchar_t* name, const std::string& value) {
  return key.WriteText(name, vexa::Utf8ToWide(value).value_or(L""));
}

vexa::Status WriteProxy(HKEY root, const std::wstring& path, bool on, const ProxyConfig& config) {
  RegKey key;
  if (LSTATUS rc = key.Open(root, path.c_str(), KEY_SET_VALUE); rc != ERROR_SUCCESS)
    return WinError("open Internet Settings", static_cast<DWORD>(rc));
  if (LSTATUS rc = key.WriteDword(vexa::win::kProxyEnableValue, on ? 1 : 0); rc != ERROR_SUCCESS)
    return WinError("write ProxyEnable", static_cast<DWORD>(rc));
  if (on) {
    if (LSTATUS rc = WriteString(key, vexa::win::kProxyServerValue, config.Server); rc != ERROR_SUCCESS)
      return WinError("write ProxyServer", static_cast<DWORD>(rc));
    if (!config.BypassList.empty())
      if (LSTATUS rc = WriteString(key, vexa::win::kProxyOverrideValue, config.BypassList); rc != ERROR_SUCCESS)
        return WinError("write ProxyOverride", static_cast<DWORD>(rc));
  }
  if (vexa::Status s = internetSetOption(INTERNET_OPTION_SETTINGS_CHANGED); !s) return s;
  return internetSetOption(INTERNET_OPTION_REFRESH);
}

}  // namespace

vexa::Status internetSetOption(unsigned long option) {
  static platform::SystemFunction<decltype(InternetSetOptionW)> setOption(L"wininet.dll",
                                                                           "InternetSetOptionW");
  auto fn = setOption.Get();
  if (!fn) return fn.error();
  if ((*fn)(nullptr, option, nullptr, 0)) return vexa::Status::Ok();
  DWORD code = GetLastError();
  return WinError("InternetSetOptionW " + std::to_string(option),
                  code ? code : static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

ProxyReading WinProxyRegistry::readCurrentUserProxy() {
  return ReadProxy(HKEY_CURRENT_USER, kInternetSettings);
}

ProxyReading WinProxyRegistry::readProxyForSID(const std::string& name) {
  return ReadProxy(HKEY_USERS, ProfileKeyPath(name));
}

vexa::Result<std::vector<std::string>> WinProxyRegistry::userHiveNames() {
  RegKey users;
  if (LSTATUS rc = users.Open(HKEY_USERS, nullptr, KEY_ENUMERATE_SUB_KEYS); rc != ERROR_SUCCESS)
    return vexa::Error{"failed to open HKEY_USERS: " + platform::SystemMessage(rc),
                       static_cast<uint32_t>(rc)};
  std::vector<std::wstring> wide;
  if (LSTATUS rc = users.SubkeyNames(&wide); rc != ERROR_SUCCESS)
    return vexa::Error{"failed to read subkeys: " + platform::SystemMessage(rc),
                       static_cast<uint32_t>(rc)};
  std::vector<std::string> names;
  for (const std::wstring& name : wide)
    if (auto utf8 = vexa::WideToUtf8(name)) names.push_back(*utf8);
  return names;
}

vexa::Status WinProxyRegistry::setCurrentUserProxyEnableHandler(bool on, const ProxyConfig& config) {
  return WriteProxy(HKEY_CURRENT_USER, kInternetSettings, on, config);
}

vexa::Status WinProxyRegistry::setProxyEnableHandler(const std::string& name, bool on,
                                                     const ProxyConfig& config) {
  return WriteProxy(HKEY_USERS, ProfileKeyPath(name), on, config);
}

}  // namespace helper::supervision
