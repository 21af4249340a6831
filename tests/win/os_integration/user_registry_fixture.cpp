/*
 * Provides the registry helpers and the two fixtures that the proxy tests share. ReadRaw and
 * WriteRaw move a value as its type plus its exact bytes, so tests compare what the registry
 * stores rather than a parsed form; Dword, Text and SetUserProxy build such values.
 * UserRegistryTest saves the user's proxy, proxy script and Run values in SetUp and writes them
 * back in TearDown, clearing the backup and monitor keys at both ends. IsolatedRegistryTest
 * instead redirects HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE into a per-process scratch subtree
 * for the length of a test.
 */
#include "tests/win/os_integration/user_registry_fixture.h"

#include "common/win/host_close_request.h"
#include "common/win/profile_proxy_backup.h"
#include "host/os_integration/launch_at_login.h"
#include "host/os_integration/proxy_store.h"

namespace vexa::osint::testing {

// The first query, with a null buffer, learns the type and size; the second reads the bytes. A
// missing key or value gives nullopt, which keeps "absent" distinct from "present with no bytes".
std::optional<RawValue> ReadRaw(HKEY root, const wchar_t* subkey, const wchar_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, subkey, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  RawValue value;
  DWORD size = 0;
  LONG status = RegQueryValueExW(key, name, nullptr, &value.type, nullptr, &size);
  if (status == ERROR_SUCCESS) {
    value.bytes.resize(size);
    status = RegQueryValueExW(key, name, nullptr, &value.type, value.bytes.data(), &size);
    // This trims the buffer if the value shrank between the two queries. If it grew, the read
    // fails with ERROR_MORE_DATA and nullopt is returned.
    value.bytes.resize(size);
  }
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return std::nullopt;
  return value;
}

// nullopt deletes the value, so a snapshot of an absent value is restored as absence. The key is
// created when it is missing.
void WriteRaw(HKEY root, const wchar_t* subkey, const wchar_t* name, const std::optional<RawValue>& value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, subkey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr), ERROR_SUCCESS);
  if (value) {
    EXPECT_EQ(RegSetValueExW(key, name, 0, value->type, value->bytes.data(), DWORD(value->bytes.size())),
              ERROR_SUCCESS);
  } else {
    RegDeleteValueW(key, name);
  }
  RegCloseKey(key);
}

bool KeyExists(HKEY root, const wchar_t* subkey) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, subkey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// The key is deleted together with all its subkeys. Failures, such as a key that does not exist,
// are ignored.
void DeleteKey(HKEY root, const wchar_t* subkey) { RegDeleteTreeW(root, subkey); }

RawValue Dword(DWORD value) {
  RawValue raw{REG_DWORD, std::vector<BYTE>(4)};
  memcpy(raw.bytes.data(), &value, 4);
  return raw;
}

// The terminating null is included, so L"ab" gives 6 bytes. A value written without its terminator
// therefore does not compare equal.
RawValue Text(const std::wstring& text) {
  const BYTE* data = reinterpret_cast<const BYTE*>(text.c_str());
  return RawValue{REG_SZ, std::vector<BYTE>(data, data + (text.size() + 1) * sizeof(wchar_t))};
}

void SetUserProxy(std::optional<DWORD> enable, std::optional<std::wstring> server) {
  WriteRaw(HKEY_CURRENT_USER, kInternetSettingsKey, L"ProxyEnable",
           enable ? std::optional(Dword(*enable)) : std::nullopt);
  WriteRaw(HKEY_CURRENT_USER, kInternetSettingsKey, L"ProxyServer",
           server ? std::optional(Text(*server)) : std::nullopt);
}

std::optional<RawValue> UserProxyEnable() { return ReadRaw(HKEY_CURRENT_USER, kInternetSettingsKey, L"ProxyEnable"); }
std::optional<RawValue> UserProxyServer() { return ReadRaw(HKEY_CURRENT_USER, kInternetSettingsKey, L"ProxyServer"); }

// The snapshots are taken before the backup and monitor keys are removed. A nullopt snapshot makes
// TearDown delete that value.
void UserRegistryTest::SetUp() {
  enable_ = UserProxyEnable();
  server_ = UserProxyServer();
  script_ = ReadRaw(HKEY_CURRENT_USER, kInternetSettingsKey, L"AutoConfigURL");
  run_ = ReadRaw(HKEY_CURRENT_USER, kRunKey, kRunValueName);
  DeleteKey(HKEY_CURRENT_USER, kProxyBackupKey);
  DeleteKey(HKEY_LOCAL_MACHINE, kProxyMonitorKey);
}

void UserRegistryTest::TearDown() {
  WriteRaw(HKEY_CURRENT_USER, kInternetSettingsKey, L"ProxyEnable", enable_);
  WriteRaw(HKEY_CURRENT_USER, kInternetSettingsKey, L"ProxyServer", server_);
  WriteRaw(HKEY_CURRENT_USER, kInternetSettingsKey, L"AutoConfigURL", script_);
  // These keys are deleted rather than restored, because SetUp saves nothing from them.
  DeleteKey(HKEY_LOCAL_MACHINE, win::kProfileProxyBackupKey);
  DeleteKey(HKEY_LOCAL_MACHINE, win::kHostControlKey);
  WriteRaw(HKEY_CURRENT_USER, kRunKey, kRunValueName, run_);
  DeleteKey(HKEY_CURRENT_USER, kProxyBackupKey);
  DeleteKey(HKEY_LOCAL_MACHINE, kProxyMonitorKey);
}

void IsolatedRegistryTest::SetUp() {
  // This scratch path lives in the real HKCU, so "machine" needs no administrator rights. Deleting
  // it first clears leftovers from a crashed run that had the same process id.
  scratch_ = L"Software\\vexaapp-tests\\" + std::to_wstring(GetCurrentProcessId());
  RegDeleteTreeW(HKEY_CURRENT_USER, scratch_.c_str());
  for (const std::wstring& key : {scratch_ + L"\\user\\" + kInternetSettingsKey, scratch_ + L"\\user\\" + kRunKey,
                                  scratch_ + L"\\machine\\Software"}) {
    HKEY created = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &created, nullptr),
        ERROR_SUCCESS);
    RegCloseKey(created);
  }
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, (scratch_ + L"\\user").c_str(), 0, KEY_ALL_ACCESS, &user_), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, (scratch_ + L"\\machine").c_str(), 0, KEY_ALL_ACCESS, &machine_),
            ERROR_SUCCESS);
  // This has to follow the opens above, which reach the scratch keys through the real HKCU. From
  // here on, every thread in this process resolves these roots into the scratch tree.
  ASSERT_EQ(RegOverridePredefKey(HKEY_CURRENT_USER, user_), ERROR_SUCCESS);
  ASSERT_EQ(RegOverridePredefKey(HKEY_LOCAL_MACHINE, machine_), ERROR_SUCCESS);
}

void IsolatedRegistryTest::TearDown() {
  // The override is undone first so that the scratch path below resolves in the real HKCU again.
  RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
  RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
  if (user_ != nullptr) RegCloseKey(user_);
  if (machine_ != nullptr) RegCloseKey(machine_);
  RegDeleteTreeW(HKEY_CURRENT_USER, scratch_.c_str());
  // RegDeleteKeyW refuses a key that still has subkeys.
  RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\vexaapp-tests");  // only when no other test uses it
}

}  // namespace vexa::osint::testing
