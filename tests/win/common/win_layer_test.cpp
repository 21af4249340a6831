// The shared Win32 layer under Wine: owners keep the last error and never close twice,
// RegKey leaves out-parameters alone on failure and lists subkeys, and the WinINet proxy
// values are read by one strict rule.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/win/internet_settings.h"
#include "common/win/reg_key.h"
#include "common/win/unique_handle.h"

namespace {

using vexa::win::RegKey;

// A moved-from owner is empty. reset() closes the handle and keeps the last error set before it.
TEST(UniqueOwner, ClosingKeepsTheLastErrorAndMovesTransferOwnership) {
  vexa::win::UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event);
  const HANDLE raw = event.get();
  vexa::win::UniqueHandle moved(std::move(event));
  EXPECT_FALSE(event);
  EXPECT_EQ(moved.get(), raw);
  SetLastError(ERROR_ACCESS_DENIED);
  moved.reset();
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  DWORD flags = 0;
  // Fails only because the raw handle really was closed.
  EXPECT_FALSE(GetHandleInformation(raw, &flags)) << "the handle was closed";

  // Both failure values of Win32 mean "none": nothing is closed for them.
  vexa::win::UniqueHandle invalid(INVALID_HANDLE_VALUE);
  EXPECT_FALSE(invalid);
  // INVALID_HANDLE_VALUE is normalised to null.
  EXPECT_EQ(invalid.get(), nullptr);
}

TEST(UniqueOwner, BoundCloseFunctionRunsOnceForAValidHandle) {
  // Static because only a captureless lambda converts to the plain function pointer the traits
  // take.
  static int closes = 0;
  closes = 0;
  using Owner = vexa::win::UniqueOwner<vexa::win::BoundCloseTraits<void*, BOOL>>;
  BOOL(WINAPI * close)(void*) = [](void*) -> BOOL { return ++closes, TRUE; };
  {
    // A non-null value that is never dereferenced: the close function ignores its argument.
    Owner owner(reinterpret_cast<void*>(0x10), {close});
    Owner other(std::move(owner));
    Owner none(nullptr, {close});
  }
  // The move empties owner and a null owner is never closed, so only other closes, exactly once.
  EXPECT_EQ(closes, 1);
}

// Uses a per-process key under HKCU so concurrent runs don't collide. TearDown deletes the whole
// tree, subkeys included.
class RegKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = L"Software\\vexa-test-reg-key-" + std::to_wstring(GetCurrentProcessId());
    ASSERT_EQ(key_.Create(HKEY_CURRENT_USER, path_.c_str(), KEY_ALL_ACCESS), ERROR_SUCCESS);
  }
  void TearDown() override {
    key_.Close();
    RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
  }
  std::wstring path_;
  RegKey key_;
};

TEST_F(RegKeyTest, FailuresLeaveOutParametersUntouched) {
  RegKey missing;
  EXPECT_EQ(missing.Open(HKEY_CURRENT_USER, (path_ + L"\\absent").c_str(), KEY_READ), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(missing.valid());

  DWORD number = 77;
  EXPECT_EQ(key_.ReadDword(L"absent", &number), ERROR_FILE_NOT_FOUND);
  // A failed read leaves the caller's value as it was.
  EXPECT_EQ(number, 77u);
  std::wstring text = L"kept";
  ASSERT_EQ(key_.WriteText(L"long", std::wstring(600, L'x')), ERROR_SUCCESS);
  // 600 characters plus the NUL take 1202 bytes, over the 1024-byte limit, so the read reports
  // ERROR_MORE_DATA and text keeps "kept".
  EXPECT_EQ(key_.ReadText(L"long", 1024, &text), ERROR_MORE_DATA);
  EXPECT_EQ(text, L"kept");

  // A whole value of any size, with its type.
  DWORD type = 0;
  std::vector<BYTE> data;
  ASSERT_EQ(key_.ReadValue(L"long", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  // 601 characters, because the stored string includes its NUL.
  EXPECT_EQ(data.size(), 601u * sizeof(wchar_t));
}

TEST_F(RegKeyTest, ListsSubkeysAndDeletesOne) {
  for (const wchar_t* name : {L"S-1-5-21-1", L"S-1-5-21-1_Classes", L"a name with blanks"}) {
    RegKey sub;
    ASSERT_EQ(sub.Create(key_.get(), name, KEY_READ), ERROR_SUCCESS);
  }
  // The stale entry must be replaced by the listing, not appended to.
  std::vector<std::wstring> names{L"stale"};
  ASSERT_EQ(key_.SubkeyNames(&names), ERROR_SUCCESS);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"S-1-5-21-1", L"S-1-5-21-1_Classes", L"a name with blanks"}));
  ASSERT_EQ(key_.DeleteSubkey(L"a name with blanks"), ERROR_SUCCESS);
  ASSERT_EQ(key_.SubkeyNames(&names), ERROR_SUCCESS);
  EXPECT_EQ(names.size(), 2u);
}

// A DWORD or QWORD enable with a REG_SZ or REG_EXPAND_SZ server counts. A QWORD whose low 32 bits
// are zero still reads as enabled. Binary and multi-string types are ignored, giving 0 and an
// empty server.
TEST_F(RegKeyTest, ProxyValuesCountOnlyWithTheTypesWinInetReads) {
  auto set = [&](const wchar_t* name, DWORD type, const void* bytes, DWORD size) {
    ASSERT_EQ(RegSetValueExW(key_.get(), name, 0, type, static_cast<const BYTE*>(bytes), size), ERROR_SUCCESS);
  };
  const std::wstring server = L"127.0.0.1:7897";
  const DWORD one = 1;
  const ULONGLONG bigQword = 0x100000000ull;
  struct Case {
    const char* what;
    DWORD enableType;
    const void* enable;
    DWORD enableSize;
    DWORD serverType;
    uint32_t wantEnable;
    std::wstring wantServer;
  } cases[] = {
      {"dword and string", REG_DWORD, &one, sizeof one, REG_SZ, 1, server},
      {"qword above 32 bits and expandable string", REG_QWORD, &bigQword, sizeof bigQword, REG_EXPAND_SZ, 1, server},
      {"binary flag and multi-string", REG_BINARY, &one, sizeof one, REG_MULTI_SZ, 0, L""},
  };
  for (const auto& c : cases) {
    set(L"ProxyEnable", c.enableType, c.enable, c.enableSize);
    set(L"ProxyServer", c.serverType, server.c_str(), static_cast<DWORD>((server.size() + 1) * sizeof(wchar_t)));
    const auto values = vexa::win::ReadInternetProxyValues(key_);
    EXPECT_EQ(values.enable, c.wantEnable) << c.what;
    EXPECT_EQ(values.server, c.wantServer) << c.what;
  }
  // The host reads at most 1024 bytes of server text: 511 characters and the NUL fit.
  ASSERT_EQ(key_.WriteText(L"ProxyServer", std::wstring(511, L'a')), ERROR_SUCCESS);
  // 511 characters plus the NUL make exactly 1024 bytes and fit. 512 characters make 1026 bytes
  // and read as empty under that limit, but read in full with the default.
  EXPECT_EQ(vexa::win::ReadInternetProxyValues(key_, 1024).server.size(), 511u);
  ASSERT_EQ(key_.WriteText(L"ProxyServer", std::wstring(512, L'a')), ERROR_SUCCESS);
  EXPECT_EQ(vexa::win::ReadInternetProxyValues(key_, 1024).server, L"");
  EXPECT_EQ(vexa::win::ReadInternetProxyValues(key_).server.size(), 512u);
}

}  // namespace
