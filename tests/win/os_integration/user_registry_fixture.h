#pragma once
// Saves the user's proxy values (the proxy script too), the backup key, the monitor key
// and the Run value of the test prefix before a test and puts them back afterwards, so
// each test starts from the state it sets up and leaves the prefix as it found it; the
// service's kept values and the setup's close request are removed afterwards.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vexa::osint::testing {

// One registry value as stored: its type and its exact bytes.
struct RawValue {
  DWORD type = 0;
  std::vector<BYTE> bytes;
  bool operator==(const RawValue&) const = default;
};

std::optional<RawValue> ReadRaw(HKEY root, const wchar_t* subkey, const wchar_t* name);
void WriteRaw(HKEY root, const wchar_t* subkey, const wchar_t* name, const std::optional<RawValue>& value);
bool KeyExists(HKEY root, const wchar_t* subkey);
void DeleteKey(HKEY root, const wchar_t* subkey);

RawValue Dword(DWORD value);
RawValue Text(const std::wstring& text);

// Sets the user's Internet Settings; nullopt deletes that value.
void SetUserProxy(std::optional<DWORD> enable, std::optional<std::wstring> server);
std::optional<RawValue> UserProxyEnable();
std::optional<RawValue> UserProxyServer();

// For tests of other processes (vexaapp.exe): works on the prefix's real HKCU and HKLM.
class UserRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  std::optional<RawValue> enable_, server_, script_, run_;
};

// For tests inside this process: HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE are redirected
// to a fresh private subtree (with empty Internet Settings and Run keys), so the tests
// neither see nor disturb the prefix's real settings or a host launched meanwhile.
class IsolatedRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  std::wstring scratch_;
  HKEY user_ = nullptr;
  HKEY machine_ = nullptr;
};

}  // namespace vexa::osint::testing
