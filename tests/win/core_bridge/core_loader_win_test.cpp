// The loader from an executable folder that holds no core.dll: the error texts, the
// fallback through PATH, and the library variants. Paths of the built libraries come
// from the build (VEXA_TEST_CORE_DIR, ..._NO_SET_TAG_AND_MODE_DIR, ..._NO_OPTIONAL_DIR).
#include <gtest/gtest.h>

#include "common/utf.h"
#include "host/core_bridge/core_exports.h"
#include "host/core_bridge/core_library_loader.h"
#include "host/core_bridge/core_operations.h"
#include "tests/win/core_bridge/core_bridge_harness.h"

namespace vexa::core_bridge::testing {
namespace {

// Build paths are Linux paths; Wine maps them under drive Z:.
std::wstring WinePath(const char* unix_path) {
  std::wstring w = L"Z:" + Utf8ToWide(unix_path).value();
  for (auto& c : w) {
    if (c == L'/') c = L'\\';
  }
  return w;
}

// The loader's first try is core.dll beside the running test executable. The name is built from
// the length n that GetModuleFileNameW returns.
std::wstring ExeFolderCore() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return (std::filesystem::path(std::wstring(buf, n)).parent_path() / L"core.dll").wstring();
}

void PrependPath(const std::wstring& folder) {
  wchar_t old[8192];
  DWORD n = GetEnvironmentVariableW(L"PATH", old, 8192);
  // Putting the folder first makes the loader's PATH search find its core.dll before any other. A
  // later prepend goes ahead of an earlier one, so it wins.
  SetEnvironmentVariableW(L"PATH", (folder + L";" + std::wstring(old, n)).c_str());
}

class CoreLoaderTest : public ::testing::Test {
 protected:
  CoreBridgeHarness ui;
};

TEST_F(CoreLoaderTest, NoLibraryAnywhereNamesTheExecutableFolderPath) {
  // The test depends on the executable folder holding no core.dll, so the loader can find nothing
  // there.
  ASSERT_FALSE(std::filesystem::exists(ExeFolderCore()));
  CallReply r = ui.Call("startup");
  EXPECT_EQ(r.code, "startup_failed");
  // Windows error 126 is "module not found". The message gives the executable-folder path that was
  // tried.
  EXPECT_EQ(r.message, "无法加载 core.dll (LoadLibrary error 126, 路径：" + WideToUtf8(ExeFolderCore()).value() + ")");
  EXPECT_FALSE(CoreStarted());
}

TEST_F(CoreLoaderTest, FallbackThroughPathLoadsAndSaysSo) {
  PrependPath(WinePath(VEXA_TEST_CORE_DIR));
  ::testing::internal::CaptureStderr();
  CallReply r = ui.Call("startup");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.kind, CallReply::kSuccess) << r.message;
  EXPECT_NE(err.find("[CoreRequestChannel] loaded core.dll path="), std::string::npos) << err;
  // The log line must name the fallback and the executable-folder path whose load failed.
  EXPECT_NE(err.find(" (fallback via PATH/system search; first try at \"" + WideToUtf8(ExeFolderCore()).value() +
                     "\" failed)"),
            std::string::npos)
      << err;
  // Checks that the loaded library's size is never logged as zero.
  EXPECT_EQ(err.find("size=0 "), std::string::npos);
}

TEST_F(CoreLoaderTest, LibraryWithoutSetTagAndModeIsRefusedAndUnloaded) {
  PrependPath(WinePath(VEXA_TEST_CORE_NO_SET_TAG_AND_MODE_DIR));
  CallReply r = ui.Call("startup");
  EXPECT_EQ(r.code, "startup_failed");
  EXPECT_EQ(r.message, "core.dll 缺少导出符号 SetTagAndMode");
  // After the refusal, no module named core.dll stays loaded and the export table's Startup entry
  // is cleared.
  EXPECT_EQ(GetModuleHandleW(L"core.dll"), nullptr);
  EXPECT_EQ(TheCoreExports().Startup, nullptr);
  // The next startup tries again and picks up a complete library.
  PrependPath(WinePath(VEXA_TEST_CORE_DIR));
  // The complete library now comes before the incomplete one on PATH, so this startup loads it.
  EXPECT_EQ(ui.Call("startup").kind, CallReply::kSuccess);
}

TEST_F(CoreLoaderTest, LibraryWithoutOptionalExportsLoadsAndReportsEachMissingFeature) {
  PrependPath(WinePath(VEXA_TEST_CORE_NO_OPTIONAL_DIR));
  ASSERT_EQ(ui.Call("startup").kind, CallReply::kSuccess);
  EXPECT_EQ(TheCoreExports().OnNetworkChange, nullptr);
  // Each missing optional export is reported with its own error code. The getState call below
  // still succeeds.
  EXPECT_EQ(ui.Call("setAllowLAN", MapArgs{{"allow", true}}).code, "allow_lan_unsupported");
  EXPECT_EQ(ui.Call("setDirectIPs", MapArgs{{"json", "[]"}}).code, "routing_rules_unsupported");
  EXPECT_EQ(ui.Call("onNetworkChange").code, "network_change_unsupported");
  EXPECT_EQ(ui.Call("getState").kind, CallReply::kSuccess);
}

}  // namespace
}  // namespace vexa::core_bridge::testing
