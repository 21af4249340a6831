// The NetworkList profiles in the registry.
#include <windows.h>

#include <utility>

#include "common/utf.h"
#include "common/win/reg_key.h"
#include "helper/platform/win_error.h"
#include "helper/tunnel/iphelper/win_net.h"

namespace vexa::helper::tunnel {

namespace {

using vexa::win::RegKey;

// This path is opened under HKEY_LOCAL_MACHINE by OpenProfiles.
constexpr const wchar_t* kProfilesPath = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Profiles";
// KEY_ENUMERATE_SUB_KEYS | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | READ_CONTROL
constexpr REGSAM kProfilesAccess = 0x2000E;

class WindowsProfilesKey final : public NetworkProfilesKey {
 public:
  explicit WindowsProfilesKey(RegKey key) : key_(std::move(key)) {}

  // Subkey names that cannot be converted to UTF-8 are left out without an error, so the list can
  // be shorter than the key's real subkeys.
  vexa::Result<std::vector<std::string>> SubkeyNames() override {
    std::vector<std::wstring> wide;
    if (LSTATUS rc = key_.SubkeyNames(&wide); rc != ERROR_SUCCESS)
      return platform::WinError("RegEnumKeyExW", static_cast<DWORD>(rc));
    std::vector<std::string> names;
    for (const std::wstring& name : wide)
      if (auto utf8 = vexa::WideToUtf8(name)) names.push_back(std::move(*utf8));
    return names;
  }

  // The profiles key was opened without KEY_QUERY_VALUE, so the subkey is opened separately to
  // read its value. Any failure, including a value that is missing or not REG_SZ, gives nullopt.
  std::optional<std::string> ProfileName(const std::string& subkey) override {
    auto wide = vexa::Utf8ToWide(subkey);
    if (!wide) return std::nullopt;
    RegKey sub;
    if (sub.Open(key_.get(), wide->c_str(), KEY_QUERY_VALUE) != ERROR_SUCCESS) return std::nullopt;
    DWORD bytes = 0;
    // The first call only measures the value in bytes. For example, 20 bytes gives a buffer of 11
    // wide characters, and 22 bytes is passed to the second call; the extra character leaves room
    // for a terminator.
    if (RegGetValueW(sub.get(), nullptr, L"ProfileName", RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS)
      return std::nullopt;
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (RegGetValueW(sub.get(), nullptr, L"ProfileName", RRF_RT_REG_SZ, nullptr, value.data(), &bytes) != ERROR_SUCCESS)
      return std::nullopt;
    // This cuts the string at the first NUL, dropping the terminator and the spare character.
    value.resize(wcsnlen(value.c_str(), value.size()));
    return vexa::WideToUtf8(value);
  }

  // A name that is not valid UTF-8 fails before the registry is touched, and registry failures
  // carry the Win32 code.
  vexa::Status DeleteSubkey(const std::string& subkey) override {
    auto wide = vexa::Utf8ToWide(subkey);
    if (!wide) return vexa::Error{"invalid subkey name"};
    LSTATUS rc = key_.DeleteSubkey(wide->c_str());
    if (rc != ERROR_SUCCESS) return platform::WinError("RegDeleteKeyW", static_cast<DWORD>(rc));
    return vexa::Status::Ok();
  }

 private:
  RegKey key_;
};

class WindowsProfileStore final : public NetworkProfileStore {
 public:
  // The opened key is moved into the returned object, which then owns it.
  vexa::Result<std::unique_ptr<NetworkProfilesKey>> OpenProfiles() override {
    RegKey key;
    LSTATUS rc = key.Open(HKEY_LOCAL_MACHINE, kProfilesPath, kProfilesAccess);
    if (rc != ERROR_SUCCESS) return platform::WinError("RegOpenKeyExW", static_cast<DWORD>(rc));
    return std::unique_ptr<NetworkProfilesKey>(std::make_unique<WindowsProfilesKey>(std::move(key)));
  }
};

}  // namespace

std::unique_ptr<NetworkProfileStore> MakeWindowsNetworkProfileStore() {
  return std::make_unique<WindowsProfileStore>();
}

}  // namespace vexa::helper::tunnel
