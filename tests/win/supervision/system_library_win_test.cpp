/*
 * Checks that system libraries load only from the system folder, even when a same-named copy sits
 * beside the test program, and that app libraries load only from the program folder. The checks
 * use LoadSystemLibrary, LoadAppLibrary, ModulePath and SystemFunction. RestrictDllSearch in the
 * first test changes the search for the rest of the process, which is why later plain LoadLibraryW
 * calls skip the program folder. Paths are compared in lower case against the system folder.
 */
#include "helper/platform/system_library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>

namespace vexa::helper::platform {
namespace {

// Converts each wide character with towlower so that path prefixes compare without regard to case.
// The string is taken by value and the changed copy is returned.
std::wstring Lower(std::wstring s) {
  std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return std::towlower(c); });
  return s;
}

std::wstring SystemFolder() {
  wchar_t path[MAX_PATH];
  // The return value is the path length without the terminator, so it sizes the string exactly. On
  // failure it returns 0 and the result is empty.
  UINT n = GetSystemDirectoryW(path, MAX_PATH);
  return Lower(std::wstring(path, n));
}

// The planted copies (iphlpapi.dll and vexa_planted.dll) lie beside this program.
TEST(SystemLibrary, SystemLibrariesComeFromTheSystemFolderEvenWhenOneIsPlanted) {
  auto exe_folder = ExecutableFolder();
  ASSERT_TRUE(exe_folder);
  // Without the planted copy beside the program, the checks below would pass without proving
  // anything.
  ASSERT_NE(GetFileAttributesW((*exe_folder + L"\\iphlpapi.dll").c_str()), INVALID_FILE_ATTRIBUTES)
      << "the planted library is missing";

  ASSERT_TRUE(RestrictDllSearch());
  for (const wchar_t* name : {L"iphlpapi.dll", L"wininet.dll", L"kernel32.dll"}) {
    auto module = LoadSystemLibrary(name);
    ASSERT_TRUE(module) << module.error().message;
    auto path = ModulePath(module->Get());
    ASSERT_TRUE(path);
    // rfind(prefix, 0) looks only at position 0, so comparing it with 0 is a starts-with test. The
    // trailing backslash rejects a sibling folder whose name merely begins like the system folder.
    EXPECT_EQ(Lower(*path).rfind(SystemFolder() + L"\\", 0), 0u);
  }
  auto iphlpapi = LoadSystemLibrary(L"iphlpapi.dll");
  ASSERT_TRUE(iphlpapi);
  // Only the planted copy exports PlantedMarker, so its absence shows that the system copy was
  // loaded. GetExtendedTcpTable shows that the module is a usable iphlpapi.
  EXPECT_FALSE(iphlpapi->Address("PlantedMarker"));
  EXPECT_TRUE(iphlpapi->Address("GetExtendedTcpTable"));

  // With the restricted default search, even a plain load by name skips the planted copy,
  // and a library that lies only beside the program is not found at all.
  HMODULE plain = LoadLibraryW(L"iphlpapi.dll");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(GetProcAddress(plain, "PlantedMarker"), nullptr);
  FreeLibrary(plain);
  HMODULE beside_the_program = LoadLibraryW(L"vexa_planted.dll");
  EXPECT_EQ(beside_the_program, nullptr) << "the default search still looks in the program's folder";
  if (beside_the_program) FreeLibrary(beside_the_program);
}

TEST(SystemLibrary, AppLibrariesComeOnlyFromTheProgramFolder) {
  // Asked first: once loaded, a module is found by its name alone.
  auto not_system = LoadSystemLibrary(L"vexa_planted.dll");
  ASSERT_FALSE(not_system);
  // A failed load reports "load <name>: " followed by the reason, and the error code is the
  // system's ERROR_MOD_NOT_FOUND.
  EXPECT_EQ(not_system.error().message.rfind("load vexa_planted.dll: ", 0), 0u);
  EXPECT_EQ(not_system.error().code, static_cast<uint32_t>(ERROR_MOD_NOT_FOUND));

  auto app = LoadAppLibrary(L"vexa_planted.dll");
  ASSERT_TRUE(app) << app.error().message;
  auto marker = app->Bind<int()>("PlantedMarker");
  ASSERT_TRUE(marker);
  EXPECT_EQ((*marker)(), 42);
}

TEST(SystemLibrary, MissingLibraryAndMissingFunctionAreOneKindOfError) {
  // Get loads the library and binds the function on demand. A load failure is prefixed "load
  // <dll>: " and a missing export "bind <dll>!<function>: ".
  SystemFunction<int()> no_library(L"vexa-no-such-library.dll", "Anything");
  auto a = no_library.Get();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message.rfind("load vexa-no-such-library.dll: ", 0), 0u);

  SystemFunction<int()> no_function(L"kernel32.dll", "VexaNoSuchFunction");
  auto b = no_function.Get();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message.rfind("bind kernel32.dll!VexaNoSuchFunction: ", 0), 0u);
  EXPECT_FALSE(no_function.Get());  // remembered

  // decltype gives the exact declared type of the system function, so the bound pointer is called
  // with the same signature.
  SystemFunction<decltype(GetCurrentProcessId)> real(L"kernel32.dll", "GetCurrentProcessId");
  auto c = real.Get();
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ((*c)(), GetCurrentProcessId());
}

}  // namespace
}  // namespace vexa::helper::platform
