// The NetworkList profiles in the registry.
#include <windows.h>

#include <utility>

#include "common/utf.h"
#include "helper/platform/win_error.h"
#include "helper/tunnel/win_net.h"

namespace helper::tunnel {

namespace {

// The Profiles key under HKEY_LOCAL_MACHINE that OpenProfiles opens.
constexpr const wchar_t* kProfilesPath = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Profiles";
// KEY_ENUMERATE_SUB_KEYS | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | READ_CONTROL
constexpr REGSAM kProfilesAccess = 0x2000E;

// An open registry key; closes it when it goes.
class OwnedKey {
 public:
  // Owns one HKEY: it is move-only, and a null key means nothing to close.
  OwnedKey() = default;
  explicit OwnedKey(HKEY key) : key_(key) {}
  OwnedKey(OwnedKey&& o) noexcept : key_(std::exchange(o.key_, nullptr)) {}
  OwnedKey& operator=(OwnedKey&& o) noexcept {
    if (this != &o) {
      Reset();
      key_ = std::exchange(o.key_, nullptr);
    }
    return *this;
  }
  OwnedKey(const OwnedKey&) = delete;
  OwnedKey& operator=(const OwnedKey&) = delete;
  ~OwnedKey() { Reset(); }
  HKEY get() const { return key_; }

 private:
  // Closes only a non-null key and clears it, so a second Reset does nothing.
  void Reset() {
    if (key_ != nullptr) RegCloseKey(key_);
    key_ = nullptr;
  }
  HKEY key_ = nullptr;
};

class WindowsProfilesKey final : public NetworkProfilesKey {
 public:
  explicit WindowsProfilesKey(OwnedKey key) : key_(std::move(key)) {}

  // Sizes the name buffer from the longest subkey name, plus one for the terminator. It then
  // enumerates by index until ERROR_NO_MORE_ITEMS. len goes in as the buffer size and comes back
  // as the name length.
  vexa::Result<std::vector<std::string>> SubkeyNames() override {
    DWORD count = 0, maxLen = 0;
    LSTATUS rc = RegQueryInfoKeyW(key_.get(), nullptr, nullptr, nullptr, &count, &maxLen, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) return platform::WinError("RegQueryInfoKeyW", static_cast<DWORD>(rc));
    std::vector<std::string> names;
    std::wstring name(maxLen + 1, L'\0');
    for (DWORD i = 0;; ++i) {
      DWORD len = static_cast<DWORD>(name.size());
      rc = RegEnumKeyExW(key_.get(), i, name.data(), &len, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc == ERROR_MORE_DATA) {  // a key added since the query: grow and read it again
        name.resize(name.size() * 2 + 256);
        --i;
        continue;
      }
      if (rc != ERROR_SUCCESS) return platform::WinError("RegEnumKeyExW", static_cast<DWORD>(rc));
      auto utf8 = vexa::WideToUtf8(std::wstring_view(name.data(), len));
      // Names that cannot be converted to UTF-8 are skipped, so DeleteSubkey is never asked for
      // them.
      if (utf8) names.push_back(std::move(*utf8));
    }
    return names;
  }

  // Reads in two calls: the first gets the size in bytes, the second fills a buffer one wide
  // character larger. RRF_RT_REG_SZ rejects other value types, which yields nullopt.
  std::optional<std::string> ProfileName(const std::string& subkey) override {
    auto wide = vexa::Utf8ToWide(subkey);
    if (!wide) return std::nullopt;
    HKEY raw = nullptr;
    if (RegOpenKeyExW(key_.get(), wide->c_str(), 0, KEY_QUERY_VALUE, &raw) != ERROR_SUCCESS) return std::nullopt;
    OwnedKey sub(raw);
    DWORD bytes = 0;
    if (RegGetValueW(sub.get(), nullptr, L"ProfileName", RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS)
      return std::nullopt;
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (RegGetValueW(sub.get(), nullptr, L"ProfileName", RRF_RT_REG_SZ, nullptr, value.data(), &bytes) != ERROR_SUCCESS)
      return std::nullopt;
    // Trims at the first NUL, dropping the terminator and any spare room.
    value.resize(wcsnlen(value.c_str(), value.size()));
    return vexa::WideToUtf8(value);
  }

  // A name that fails conversion is an error rather than being skipped. A registry failure carries
  // its LSTATUS through WinError.
  vexa::Status DeleteSubkey(const std::string& subkey) override {
    auto wide = vexa::Utf8ToWide(subkey);
    if (!wide) return vexa::Error{"invalid subkey name"};
    LSTATUS rc = RegDeleteKeyW(key_.get(), wide->c_str());
    if (rc != ERROR_SUCCESS) return platform::WinError("RegDeleteKeyW", static_cast<DWORD>(rc));
    return vexa::Status::Ok();
  }

 private:
  OwnedKey key_;
};

class WindowsProfileStore final : public NetworkProfileStore {
 public:
  // Each call opens a new handle. The returned object owns it and closes it when destroyed.
  vexa::Result<std::unique_ptr<NetworkProfilesKey>> OpenProfiles() override {
    HKEY raw = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProfilesPath, 0, kProfilesAccess, &raw);
    if (rc != ERROR_SUCCESS) return platform::WinError("RegOpenKeyExW", static_cast<DWORD>(rc));
    return std::unique_ptr<NetworkProfilesKey>(std::make_unique<WindowsProfilesKey>(OwnedKey(raw)));
  }
};

}  // namespace

std::unique_ptr<NetworkProfileStore> MakeWindowsNetworkProfileStore() {
  return std::make_unique<WindowsProfileStore>();
}

}  // namespace helper::tunnel
