/*
 * Reads and writes each profile's WinINet proxy values, and keeps each profile's own values aside
 * under HKEY_LOCAL_MACHINE. The service's own hive is reached through HKEY_CURRENT_USER and other
 * profiles through HKEY_USERS\<name>\Internet Settings. ReadProfileValues and WriteProfileValues
 * choose between the two by comparing the name with CurrentUserName. WriteProxy and WriteValues
 * write in a fixed order and then notify WinINet through internetSetOption, which binds
 * InternetSetOptionW once. Kept entries are one subkey per profile, created with the access list
 * from KeptKeySddl, and a failed WriteKept removes its half-written entry through ForgetKept.
 */
#include "helper/supervision/proxy_registry_win.h"

#include <windows.h>
#include <wininet.h>

#include <sddl.h>

#include <utility>

#include "common/utf.h"
#include "common/win/internet_settings.h"
#include "common/win/profile_proxy_backup.h"
#include "common/win/reg_key.h"
#include "common/win/security_descriptor.h"
#include "helper/logging/log.h"
#include "helper/platform/system_library.h"
#include "helper/platform/win_error.h"

namespace vexa::helper::supervision {
namespace {

using platform::WinError;

using vexa::win::RegKey;

constexpr const wchar_t* kInternetSettings = vexa::win::kInternetSettingsKey;

// Settings-changed is sent before refresh; if it fails, the refresh is not sent and that first
// error is returned.
vexa::Status NotifyWinInet() {
  if (vexa::Status s = internetSetOption(INTERNET_OPTION_SETTINGS_CHANGED); !s) return s;
  return internetSetOption(INTERNET_OPTION_REFRESH);
}

std::wstring ProfileKeyPath(const std::string& name) {
  // A name that cannot be converted to UTF-16 becomes the subkey ?, not an empty prefix.
  return vexa::Utf8ToWide(name).value_or(L"?") + L"\\" + kInternetSettings;
}

ProxyReading ReadProxy(HKEY root, const std::wstring& path) {
  RegKey key;
  // A key that cannot be opened returns the default reading with ok false, so an unreadable
  // profile is told apart from a proxy switched off.
  if (key.Open(root, path.c_str(), KEY_QUERY_VALUE) != ERROR_SUCCESS) return {};
  vexa::win::InternetProxyValues values = vexa::win::ReadInternetProxyValues(key);
  // Any non-zero ProxyEnable counts as enabled.
  ProxyReading reading{true, values.enable != 0, {}};
  // A disabled profile reports an empty server even when ProxyServer is set; a server that fails
  // to convert also reads empty.
  if (reading.enabled) reading.server = vexa::WideToUtf8(values.server).value_or("");
  return reading;
}

LSTATUS WriteString(const RegKey& key, const wchar_t* name, const std::string& value) {
  // A value that cannot be converted is written as empty text rather than skipped.
  return key.WriteText(name, vexa::Utf8ToWide(value).value_or(L""));
}

// Switching on takes the proxy script away and writes the bypass list before the server
// and the switch: a reader (WinINet, the host, another program) that finds the product's
// server enabled finds the rest of the product's settings too, never the owner's script.
vexa::Status WriteProxy(HKEY root, const std::wstring& path, bool on, const ProxyConfig& config) {
  RegKey key;
  // KEY_SET_VALUE covers both writing and deleting values; no subkeys are touched.
  if (LSTATUS rc = key.Open(root, path.c_str(), KEY_SET_VALUE); rc != ERROR_SUCCESS)
    return WinError("open Internet Settings", static_cast<DWORD>(rc));
  if (on) {
    // Passing nullopt deletes the value, as WriteValues does for an absent one.
    if (LSTATUS rc = key.WriteStored(vexa::win::kAutoConfigUrlValue, std::nullopt); rc != ERROR_SUCCESS)
      return WinError("delete AutoConfigURL", static_cast<DWORD>(rc));
    // An empty bypass list leaves any existing ProxyOverride as it was rather than clearing it.
    if (!config.BypassList.empty())
      if (LSTATUS rc = WriteString(key, vexa::win::kProxyOverrideValue, config.BypassList); rc != ERROR_SUCCESS)
        return WinError("write ProxyOverride", static_cast<DWORD>(rc));
    if (LSTATUS rc = WriteString(key, vexa::win::kProxyServerValue, config.Server); rc != ERROR_SUCCESS)
      return WinError("write ProxyServer", static_cast<DWORD>(rc));
  }
  // When switching off, this is the only write: server, bypass list and script stay as they were.
  // Each step returns at its first failure, before WinINet is notified.
  if (LSTATUS rc = key.WriteDword(vexa::win::kProxyEnableValue, on ? 1 : 0); rc != ERROR_SUCCESS)
    return WinError("write ProxyEnable", static_cast<DWORD>(rc));
  return NotifyWinInet();
}

// The four kept values, in the order they are read and written.
struct ValueSlot {
  const wchar_t* name;
  // Pointer to the ProfileProxyValues field holding this value, so one table drives both reading
  // and writing.
  std::optional<RawValue> ProfileProxyValues::*member;
};
// WriteValues stops at the first failing slot, so the slots after it keep their previous values.
constexpr ValueSlot kValueSlots[] = {
    {vexa::win::kProxyEnableValue, &ProfileProxyValues::proxy_enable},
    {vexa::win::kProxyServerValue, &ProfileProxyValues::proxy_server},
    {vexa::win::kProxyOverrideValue, &ProfileProxyValues::proxy_override},
    {vexa::win::kAutoConfigUrlValue, &ProfileProxyValues::auto_config_url},
};

ProfileProxyValues ReadValues(const RegKey& key) {
  ProfileProxyValues values;
  for (const ValueSlot& slot : kValueSlots) {
    // A value missing from the key leaves its field empty, which WriteValues later turns back into
    // a deletion.
    if (auto stored = key.ReadStored(slot.name))
      values.*slot.member = RawValue{stored->type, std::vector<uint8_t>(stored->bytes.begin(), stored->bytes.end())};
  }
  return values;
}

vexa::Status WriteValues(const RegKey& key, const ProfileProxyValues& values) {
  for (const ValueSlot& slot : kValueSlots) {
    std::optional<vexa::win::StoredValue> stored;
    // An empty field leaves stored as nullopt and WriteStored then deletes the value, so the key
    // ends holding exactly the values present in values.
    if (const auto& raw = values.*slot.member)
      stored = vexa::win::StoredValue{raw->type, std::vector<BYTE>(raw->bytes.begin(), raw->bytes.end())};
    if (LSTATUS rc = key.WriteStored(slot.name, stored); rc != ERROR_SUCCESS)
      return WinError("write " + vexa::WideToUtf8(slot.name).value_or("?"), static_cast<DWORD>(rc));
  }
  return vexa::Status::Ok();
}

std::wstring KeptKeyPath(const std::string& name) {
  // A name that cannot be converted maps to the subkey ?.
  return std::wstring(vexa::win::kProfileProxyBackupKey) + L"\\" + vexa::Utf8ToWide(name).value_or(L"?");
}

// Read by administrators and the profile's own user (the host reads its user's entry),
// written by SYSTEM and administrators only. A name that is no SID gets no user entry.
std::wstring KeptKeySddl(const std::string& name) {
  // A protected DACL (D:P) without inherited entries: SYSTEM (SY) and built-in administrators (BA)
  // get full key access (KA), passed down to subkeys (OICI).
  std::wstring sddl = L"D:P(A;OICI;KA;;;SY)(A;OICI;KA;;;BA)";
  const std::wstring sid = vexa::Utf8ToWide(name).value_or(L"");
  PSID parsed = nullptr;
  // The name is parsed only to check that it is a SID; the parsed copy is freed at once, and the
  // text itself is appended with read access (KR).
  if (!sid.empty() && ConvertStringSidToSidW(sid.c_str(), &parsed)) {
    LocalFree(parsed);
    sddl += L"(A;OICI;KR;;;" + sid + L")";
  }
  return sddl;
}

}  // namespace

// With a null handle the option is applied to WinINet as a whole rather than to one session; a
// failed bind returns its own error.
vexa::Status internetSetOption(unsigned long option) {
  static platform::SystemFunction<decltype(InternetSetOptionW)> set_option(L"wininet.dll", "InternetSetOptionW");
  auto fn = set_option.Get();
  if (!fn) return fn.error();
  if ((*fn)(nullptr, option, nullptr, 0)) return vexa::Status::Ok();
  DWORD code = GetLastError();
  // A failure that leaves no last error is still reported, as ERROR_INVALID_PARAMETER, so the
  // error code is never 0.
  return WinError("InternetSetOptionW " + std::to_string(option),
                  code ? code : static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

ProxyReading WinProxyRegistry::readCurrentUserProxy() { return ReadProxy(HKEY_CURRENT_USER, kInternetSettings); }

ProxyReading WinProxyRegistry::readProxyForSID(const std::string& name) {
  return ReadProxy(HKEY_USERS, ProfileKeyPath(name));
}

vexa::Result<std::vector<std::string>> WinProxyRegistry::UserHiveNames() {
  RegKey users;
  // A null subkey opens HKEY_USERS itself.
  if (LSTATUS rc = users.Open(HKEY_USERS, nullptr, KEY_ENUMERATE_SUB_KEYS); rc != ERROR_SUCCESS)
    return vexa::Error{"failed to open HKEY_USERS: " + platform::SystemMessage(rc), static_cast<uint32_t>(rc)};
  std::vector<std::wstring> wide;
  if (LSTATUS rc = users.SubkeyNames(&wide); rc != ERROR_SUCCESS)
    return vexa::Error{"failed to read subkeys: " + platform::SystemMessage(rc), static_cast<uint32_t>(rc)};
  std::vector<std::string> names;
  // Names that do not convert to UTF-8 are dropped, so the list can be shorter than the number of
  // subkeys.
  for (const std::wstring& name : wide)
    if (auto utf8 = vexa::WideToUtf8(name)) names.push_back(*utf8);
  return names;
}

vexa::Status WinProxyRegistry::setCurrentUserProxyEnableHandler(bool on, const ProxyConfig& config) {
  return WriteProxy(HKEY_CURRENT_USER, kInternetSettings, on, config);
}

vexa::Status WinProxyRegistry::setProxyEnableHandler(const std::string& name, bool on, const ProxyConfig& config) {
  return WriteProxy(HKEY_USERS, ProfileKeyPath(name), on, config);
}

}  // namespace vexa::helper::supervision

namespace vexa::helper::supervision {

std::string WinProxyRegistry::CurrentUserName() {
  // Computed once and kept for the life of the process; C++ guarantees the static is initialised
  // once even with concurrent callers. A SID that cannot be converted gives an empty name.
  static const std::string name = vexa::WideToUtf8(vexa::win::ProcessUserSid()).value_or("");
  return name;
}

std::optional<ProfileProxyValues> WinProxyRegistry::ReadProfileValues(const std::string& name) {
  RegKey key;
  // The service's own profile is opened through HKEY_CURRENT_USER; any other name goes through
  // HKEY_USERS.
  const LSTATUS rc = name == CurrentUserName() ? key.Open(HKEY_CURRENT_USER, kInternetSettings, KEY_QUERY_VALUE)
                                               : key.Open(HKEY_USERS, ProfileKeyPath(name).c_str(), KEY_QUERY_VALUE);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  return ReadValues(key);
}

vexa::Status WinProxyRegistry::WriteProfileValues(const std::string& name, const ProfileProxyValues& values) {
  RegKey key;
  const LSTATUS rc = name == CurrentUserName() ? key.Open(HKEY_CURRENT_USER, kInternetSettings, KEY_SET_VALUE)
                                               : key.Open(HKEY_USERS, ProfileKeyPath(name).c_str(), KEY_SET_VALUE);
  if (rc != ERROR_SUCCESS) return WinError("open Internet Settings", static_cast<DWORD>(rc));
  // A failed value write returns before notification, so WinINet is not told about a partial
  // restore.
  if (vexa::Status written = WriteValues(key, values); !written) return written;
  // The values are back whatever WinINet answers (Wine refuses the refresh); running
  // programs read them at the latest when they next start.
  if (vexa::Status told = NotifyWinInet(); !told)
    Logf("WinINet was not told that the proxy settings of %s changed: %s", name.c_str(), told.error().message.c_str());
  return vexa::Status::Ok();
}

vexa::Result<std::vector<std::string>> WinProxyRegistry::KeptProfileNames() {
  RegKey store;
  if (LSTATUS rc = store.Open(HKEY_LOCAL_MACHINE, vexa::win::kProfileProxyBackupKey, KEY_ENUMERATE_SUB_KEYS);
      rc != ERROR_SUCCESS) {
    // A store that does not exist yet means nothing is kept: an empty list, not an error.
    if (rc == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};
    return WinError("open the kept proxy settings", static_cast<DWORD>(rc));
  }
  std::vector<std::wstring> wide;
  if (LSTATUS rc = store.SubkeyNames(&wide); rc != ERROR_SUCCESS)
    return WinError("list the kept proxy settings", static_cast<DWORD>(rc));
  std::vector<std::string> names;
  for (const std::wstring& name : wide)
    if (auto utf8 = vexa::WideToUtf8(name)) names.push_back(*utf8);
  return names;
}

std::optional<KeptProxyValues> WinProxyRegistry::ReadKept(const std::string& name) {
  RegKey key;
  // A missing entry gives nullopt; an entry without WrittenServer is still returned, with
  // written_server empty.
  if (key.Open(HKEY_LOCAL_MACHINE, KeptKeyPath(name).c_str(), KEY_QUERY_VALUE) != ERROR_SUCCESS) return std::nullopt;
  KeptProxyValues kept{ReadValues(key), {}};
  std::wstring written;
  // A failed read leaves written_server empty.
  if (key.ReadText(vexa::win::kWrittenServerValue, 1024, &written) == ERROR_SUCCESS)
    kept.written_server = vexa::WideToUtf8(written).value_or("");
  return kept;
}

vexa::Status WinProxyRegistry::WriteKept(const std::string& name, const KeptProxyValues& kept) {
  RegKey store;
  // The store key is created if absent; KEY_CREATE_SUB_KEY is the only right needed to add the
  // profile's subkey under it.
  if (LSTATUS rc = store.Create(HKEY_LOCAL_MACHINE, vexa::win::kProfileProxyBackupKey, KEY_CREATE_SUB_KEY);
      rc != ERROR_SUCCESS)
    return WinError("create the store of kept proxy settings", static_cast<DWORD>(rc));
  // The access list is applied only when the subkey is newly created, so an existing entry keeps
  // the access list it already has.
  vexa::win::SecurityDescriptor security(KeptKeySddl(name));
  RegKey key;
  if (LSTATUS rc =
          key.Create(store.get(), vexa::Utf8ToWide(name).value_or(L"?").c_str(), KEY_SET_VALUE, security.attributes());
      rc != ERROR_SUCCESS)
    return WinError("create the kept proxy settings of " + name, static_cast<DWORD>(rc));
  // own is written through the same slot table as a profile, so values absent from it are deleted
  // from a reused entry too.
  if (vexa::Status written = WriteValues(key, kept.own); !written) {
    (void)ForgetKept(name);  // half-kept values must not pass for the owner's
    return written;
  }
  // WrittenServer is written last; its failure also removes the whole entry, as a failed value
  // write does above.
  if (LSTATUS rc = key.WriteText(vexa::win::kWrittenServerValue, vexa::Utf8ToWide(kept.written_server).value_or(L""));
      rc != ERROR_SUCCESS) {
    (void)ForgetKept(name);
    return WinError("write WrittenServer", static_cast<DWORD>(rc));
  }
  return vexa::Status::Ok();
}

vexa::Status WinProxyRegistry::ForgetKept(const std::string& name) {
  const std::wstring path = KeptKeyPath(name);
  // The tree delete's own result is ignored; the RegDeleteKeyW that follows decides the status.
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
  const LSTATUS rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
  // ERROR_FILE_NOT_FOUND counts as success: forgetting an entry that was never kept, or is already
  // gone, is not an error.
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
    return WinError("delete the kept proxy settings of " + name, static_cast<DWORD>(rc));
  return vexa::Status::Ok();
}

}  // namespace vexa::helper::supervision
