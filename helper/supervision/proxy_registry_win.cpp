#include "helper/supervision/proxy_registry_win.h"

#include <windows.h>
#include <wininet.h>

#include <utility>

#include "common/utf.h"
#include "helper/platform/system_library.h"
#include "helper/platform/win_error.h"

namespace helper::supervision {
namespace {

using platform::WinError;

constexpr wchar_t kInternetSettings[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// An open registry key; closed when it goes.
class RegKey {
 public:
  RegKey() = default;
  RegKey(RegKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
  RegKey& operator=(RegKey&&) = delete;
  RegKey(const RegKey&) = delete;
  ~RegKey() {
    if (key_) RegCloseKey(key_);
  }
  [[nodiscard]] LSTATUS open(HKEY root, const std::wstring& path, REGSAM access) {
    return RegOpenKeyExW(root, path.empty() ? nullptr : path.c_str(), 0, access, &key_);
  }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

std::wstring ProfileKeyPath(const std::string& name) {
  return vexa::Utf8ToWide(name).value_or(L"?") + L"\\" + kInternetSettings;
}

ProxyReading ReadProxy(HKEY root, const std::wstring& path) {
  RegKey key;
  if (key.open(root, path, KEY_QUERY_VALUE) != ERROR_SUCCESS) return {};
  ProxyReading reading{true, false, {}};
  DWORD type = 0;
  BYTE value[8] = {};
  DWORD size = sizeof value;
  if (RegQueryValueExW(key.get(), L"ProxyEnable", nullptr, &type, value, &size) == ERROR_SUCCESS) {
    if (type == REG_DWORD && size >= 4) {
      DWORD v;
      memcpy(&v, value, 4);
      reading.enabled = v != 0;
    } else if (type == REG_QWORD && size >= 8) {
      ULONGLONG v;
      memcpy(&v, value, 8);
      reading.enabled = v != 0;
    }
  }
  if (!reading.enabled) return reading;
  size = 0;
  if (RegQueryValueExW(key.get(), L"ProxyServer", nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return reading;
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (RegQueryValueExW(key.get(), L"ProxyServer", nullptr, &type,
                       reinterpret_cast<BYTE*>(text.data()), &size) != ERROR_SUCCESS)
    return reading;
  text.resize(size / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  reading.server = vexa::WideToUtf8(text).value_or("");
  return reading;
}

LSTATUS WriteDword(HKEY key, const wchar_t* name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

LSTATUS WriteString(HKEY key, const wchar_t* name, const std::string& value) {
  std::wstring wide = vexa::Utf8ToWide(value).value_or(L"");
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                        static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
}

vexa::Status WriteProxy(HKEY root, const std::wstring& path, bool on, const ProxyConfig& config) {
  RegKey key;
  if (LSTATUS rc = key.open(root, path, KEY_SET_VALUE); rc != ERROR_SUCCESS)
    return WinError("open Internet Settings", static_cast<DWORD>(rc));
  if (LSTATUS rc = WriteDword(key.get(), L"ProxyEnable", on ? 1 : 0); rc != ERROR_SUCCESS)
    return WinError("write ProxyEnable", static_cast<DWORD>(rc));
  if (on) {
    if (LSTATUS rc = WriteString(key.get(), L"ProxyServer", config.Server); rc != ERROR_SUCCESS)
      return WinError("write ProxyServer", static_cast<DWORD>(rc));
    if (!config.BypassList.empty())
      if (LSTATUS rc = WriteString(key.get(), L"ProxyOverride", config.BypassList); rc != ERROR_SUCCESS)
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
  if (LSTATUS rc = users.open(HKEY_USERS, L"", KEY_ENUMERATE_SUB_KEYS); rc != ERROR_SUCCESS)
    return vexa::Error{"failed to open HKEY_USERS: " + platform::SystemMessage(rc),
                       static_cast<uint32_t>(rc)};
  std::vector<std::string> names;
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];
    DWORD length = 256;
    LSTATUS rc = RegEnumKeyExW(users.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS)
      return vexa::Error{"failed to read subkeys: " + platform::SystemMessage(rc),
                         static_cast<uint32_t>(rc)};
    if (auto utf8 = vexa::WideToUtf8(std::wstring_view(name, length))) names.push_back(*utf8);
  }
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
