// The interface keys a removed adapter leaves, against the registry of the test's prefix.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <gtest/gtest.h>

#include "helper/tunnel/iphelper/win_net.h"

namespace {

using namespace vexa::helper::tunnel;

// kOther below differs from this GUID only in its last digit, so a deletion that matched loosely
// would remove that key too.
constexpr const wchar_t* kGuid = L"{5A1E7C64-0000-4D8E-9C51-7B2F1D0A9E43}";

// Builds the HKLM-relative path of one interface's key under the given stack, for example Tcpip or
// Tcpip6.
std::wstring Key(const wchar_t* stack, const wchar_t* guid) {
  return std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\") + stack + L"\\Parameters\\Interfaces\\" + guid;
}

bool Exists(const std::wstring& key) {
  HKEY h = nullptr;
  // Any failure to open the key counts as the key being absent.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}

void Make(const std::wstring& key, const wchar_t* value) {
  HKEY h = nullptr;
  // ASSERT_EQ inside a void helper returns from the helper only, and the test goes on.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
            ERROR_SUCCESS);
  // The size is in bytes and includes the terminating null.
  RegSetValueExW(h, L"NameServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                 static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t)));
  RegCloseKey(h);
}

TEST(AdapterKeys, TheRemovedAdaptersKeysOfBothStacksGoAndNothingElse) {
  const std::wstring v4 = Key(L"Tcpip", kGuid), v6 = Key(L"Tcpip6", kGuid);
  const wchar_t* kOther = L"{5A1E7C64-0000-4D8E-9C51-7B2F1D0A9E44}";
  Make(v4, L"172.31.0.2");
  // The nested subkey shows that the deletion removes a whole tree, not only an empty key.
  Make(v4 + L"\\Nested", L"x");  // whatever the stack keeps below goes too
  Make(v6, L"fdfe:dcba:9876::2");
  Make(Key(L"Tcpip", kOther), L"192.168.1.1");
  auto store = MakeWindowsAdapterKeyStore();
  ASSERT_TRUE(store->DeleteInterfaceKeys("{5A1E7C64-0000-4D8E-9C51-7B2F1D0A9E43}"));
  EXPECT_FALSE(Exists(v4));
  EXPECT_FALSE(Exists(v6));
  EXPECT_TRUE(Exists(Key(L"Tcpip", kOther))) << "another interface's keys were touched";
  // A second deletion finds nothing to delete and still succeeds.
  EXPECT_TRUE(store->DeleteInterfaceKeys("{5A1E7C64-0000-4D8E-9C51-7B2F1D0A9E43}")) << "gone already: no error";

  // Only an interface GUID reaches a registry path.
  for (const char* bad : {"", "..\\..\\Tcpip", "{5A1E7C64-0000-4D8E-9C51-7B2F1D0A9E4}",
                          "5A1E7C64-0000-4D8E-9C51-7B2F1D0A9E43", "{5A1E7C64-0000-4D8E-9C51-7B2F1D0A9E43}\\x"}) {
    // Each rejected input is one of: empty, a relative path, one digit short, missing braces, or a
    // GUID with a trailing subkey.
    EXPECT_FALSE(store->DeleteInterfaceKeys(bad)) << bad;
  }
  EXPECT_TRUE(Exists(Key(L"Tcpip", kOther)));
  // RegDeleteKeyW is enough here because this key has no subkeys.
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, Key(L"Tcpip", kOther).c_str());
}

TEST(AdapterKeys, AnInterfacesGuidIsReadFromItsLuid) {
  auto store = MakeWindowsAdapterKeyStore();
  NET_LUID loopback{};
  // Interface index 1 is taken to be the loopback adapter, and its LUID must resolve.
  ASSERT_EQ(ConvertInterfaceIndexToLuid(1, &loopback), NO_ERROR);
  const std::string guid = store->InterfaceGuid(loopback.Value);
  EXPECT_TRUE(IsInterfaceGuidText(guid)) << guid;
  // A LUID that matches no interface yields an empty string, not an error.
  EXPECT_EQ(store->InterfaceGuid(0x7fff000000000000ULL), "") << "no such interface";
}

}  // namespace
