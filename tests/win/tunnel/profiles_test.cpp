// The network-profile clean-up against the registry of the test's Wine prefix.
#include <windows.h>

#include <gtest/gtest.h>

#include "helper/tunnel/decisions/network_profiles.h"
#include "helper/tunnel/iphelper/win_net.h"
#include "tests/fixtures/tunnel/log_capture.h"

namespace {

using namespace vexa::helper::tunnel;

// The network list's profile keys under HKLM, which the fixture's keys are created under.
constexpr const wchar_t* kProfiles = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Profiles";

std::wstring SubkeyPath(const wchar_t* subkey) { return std::wstring(kProfiles) + L"\\" + subkey; }

// Given a name, the profile is written with ProfileName. Given null, only a Category value is
// written, leaving a key without ProfileName.
void MakeProfile(const wchar_t* subkey, const wchar_t* profile_name) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, SubkeyPath(subkey).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  if (profile_name != nullptr)
    RegSetValueExW(key, L"ProfileName", 0, REG_SZ, reinterpret_cast<const BYTE*>(profile_name),
                   static_cast<DWORD>((wcslen(profile_name) + 1) * sizeof(wchar_t)));
  else
    RegSetValueExW(key, L"Category", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"1"), 4);
  RegCloseKey(key);
}

bool Exists(const wchar_t* subkey) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, SubkeyPath(subkey).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// TearDown deletes all four subkeys with their values after each test, whatever the test left
// behind.
struct ProfilesTest : ::testing::Test {
  const wchar_t* subkeys[4] = {L"{0A000000-0000-0000-0000-00000000000A}", L"{0B000000-0000-0000-0000-00000000000B}",
                               L"{0C000000-0000-0000-0000-00000000000C}", L"{0D000000-0000-0000-0000-00000000000D}"};
  void TearDown() override {
    for (auto* s : subkeys) RegDeleteTreeW(HKEY_LOCAL_MACHINE, SubkeyPath(s).c_str());
  }
};

TEST_F(ProfilesTest, DeletesOnlyProfilesNamedLikeTheAdapter) {
  MakeProfile(subkeys[0], L"Vexa 3");
  MakeProfile(subkeys[1], L"vexa");
  MakeProfile(subkeys[2], L"Vexa Home");  // the user's own network
  MakeProfile(subkeys[3], nullptr);       // no "ProfileName": skipped without a line
  // The capture is set up before the clean-up runs so that the clean-up's log lines are collected.
  vexa::helper::tunnel::testing::LogCapture log;
  auto store = MakeWindowsNetworkProfileStore();
  // "Vexa 3" is removed, while "vexa" and "Vexa Home" stay. So the match is case-sensitive, and a
  // profile name only starting with the adapter name is not enough.
  cleanWindowsNetworkProfiles(*store, "Vexa");

  EXPECT_FALSE(Exists(subkeys[0]));
  EXPECT_TRUE(Exists(subkeys[1]));
  EXPECT_TRUE(Exists(subkeys[2]));
  EXPECT_TRUE(Exists(subkeys[3]));
  // Exactly one line is logged: the removed profile's name followed by its subkey in parentheses.
  EXPECT_EQ(log.lines, std::vector<std::string>{"[Wintun] Cleaned up orphaned network profile: Vexa 3 "
                                                "({0A000000-0000-0000-0000-00000000000A})"});
}

}  // namespace
