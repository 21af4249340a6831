/*
 * Tests how log file paths are built from the environment folders held in LogFolders. JoinPath and
 * JoinPathInto join a folder and a relative part, with the second writing into a FixedPath and
 * refusing what does not fit. BootstrapLogFiles and ApplicationLogTargets list candidate files in
 * a fixed order, apply fallbacks for missing folders and drop paths that repeat another in a
 * different letter case. AllFolders gives a complete set, and each test removes or alters fields
 * from it.
 */
#include "host/diagnostics/log_paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vexa::host {
namespace {

using ::testing::ElementsAre;

LogFolders AllFolders() {
  LogFolders f;
  // The trailing backslash checks that joining does not double the separator.
  f.temp = L"C:\\Users\\ann\\AppData\\Local\\Temp\\";
  f.local_app_data = L"C:\\Users\\ann\\AppData\\Local";
  f.user_profile = L"C:\\Users\\ann";
  f.app_data = L"C:\\Users\\ann\\AppData\\Roaming";
  f.program_data = L"C:\\ProgramData";
  f.executable_path = L"C:\\Program Files\\Vexa\\vexaapp.exe";
  return f;
}

TEST(LogPaths, JoinPath) {
  struct Case {
    const wchar_t* folder;
    const wchar_t* relative;
    const wchar_t* joined;
  };
  // A trailing run of separators on the folder is trimmed before one backslash is added, and a
  // relative part that starts with a separator of either kind is appended directly, which is why
  // "/a.log" gives C:\Temp/a.log.
  const Case cases[] = {
      {L"C:\\Temp\\", L"a.log", L"C:\\Temp\\a.log"},           {L"C:\\Temp\\/\\", L"a.log", L"C:\\Temp\\a.log"},
      {L"C:\\Temp", L"\\a.log", L"C:\\Temp\\a.log"},           {L"C:\\Temp", L"/a.log", L"C:\\Temp/a.log"},
      {L"Z:/tmp/x", L"logs\\a.log", L"Z:/tmp/x\\logs\\a.log"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinPath(c.folder, c.relative), c.joined) << c.folder;
    FixedPath fixed;
    // JoinPathInto must give the same text as JoinPath, NUL-terminated at length.
    ASSERT_TRUE(JoinPathInto(c.folder, c.relative, fixed));
    EXPECT_EQ(fixed.view(), c.joined) << c.folder;
    EXPECT_EQ(fixed.text[fixed.length], L'\0');
  }
}

TEST(LogPaths, JoinPathIntoRefusesWhatDoesNotFitTheBuffer) {
  FixedPath fixed;
  // With the 3-character prefix, one backslash and "a.log", the joined length is kFixedPathChars -
  // 1, leaving exactly room for the NUL.
  const std::wstring folder = L"C:\\" + std::wstring(kFixedPathChars - 10, L'f');
  ASSERT_TRUE(JoinPathInto(folder, L"a.log", fixed));  // exactly one character to spare
  EXPECT_EQ(fixed.length, kFixedPathChars - 1);
  // On refusal the buffer is left empty rather than holding a partial path.
  EXPECT_FALSE(JoinPathInto(folder, L"ab.log", fixed));
  EXPECT_EQ(fixed.length, 0u);
  EXPECT_EQ(fixed.text[0], L'\0');
}

TEST(LogPaths, UsableFolderNeedsOneTo259Characters) {
  EXPECT_FALSE(UsableFolder(std::nullopt));
  EXPECT_FALSE(UsableFolder(std::wstring()));
  EXPECT_TRUE(UsableFolder(std::wstring(1, L'a')));
  EXPECT_TRUE(UsableFolder(std::wstring(259, L'a')));
  EXPECT_FALSE(UsableFolder(std::wstring(260, L'a')));
}

TEST(LogPaths, AllFoldersGiveEveryTargetInOrder) {
  const LogFolders f = AllFolders();
  EXPECT_THAT(BootstrapLogFiles(f), ElementsAre(L"C:\\Users\\ann\\AppData\\Local\\Temp\\vexaapp-bootstrap.log",
                                                L"C:\\Users\\ann\\AppData\\Local\\vexaapp\\logs\\vexaapp-bootstrap.log",
                                                L"C:\\Program Files\\Vexa\\logs\\vexaapp-bootstrap.log"));
  // The order is the bootstrap file in temp, then vexaapp.log under temp, local_app_data,
  // app_data, program_data and the executable's folder.
  EXPECT_THAT(ApplicationLogTargets(f), ElementsAre(L"C:\\Users\\ann\\AppData\\Local\\Temp\\vexaapp-bootstrap.log",
                                                    L"C:\\Users\\ann\\AppData\\Local\\Temp\\vexaapp.log",
                                                    L"C:\\Users\\ann\\AppData\\Local\\vexaapp\\logs\\vexaapp.log",
                                                    L"C:\\Users\\ann\\AppData\\Roaming\\vexaapp\\logs\\vexaapp.log",
                                                    L"C:\\ProgramData\\vexaapp\\logs\\vexaapp.log",
                                                    L"C:\\Program Files\\Vexa\\logs\\vexaapp.log"));
  FixedPath fallback;
  // The fallback is temp's bootstrap file; with no temp folder the call returns false.
  ASSERT_TRUE(FallbackLogFileInto(std::wstring_view(*f.temp), fallback));
  EXPECT_EQ(fallback.view(), L"C:\\Users\\ann\\AppData\\Local\\Temp\\vexaapp-bootstrap.log");
  EXPECT_FALSE(FallbackLogFileInto(std::nullopt, fallback));
}

// The third application target falls back from LOCALAPPDATA to USERPROFILE to the
// temporary folder, and disappears when all three are missing.
TEST(LogPaths, ProfileTargetFallbacks) {
  struct Case {
    bool local, profile, temp;
    std::optional<std::wstring> third;
  };
  const Case cases[] = {
      {true, true, true, L"C:\\Users\\ann\\AppData\\Local\\vexaapp\\logs\\vexaapp.log"},
      {false, true, true, L"C:\\Users\\ann\\AppData\\Local\\vexaapp\\logs\\vexaapp.log"},
      {false, false, true, L"C:\\Users\\ann\\AppData\\Local\\Temp\\vexaapp\\logs\\vexaapp.log"},
      {false, false, false, std::nullopt},
  };
  // Clearing app_data, program_data and executable_path leaves only the two temp targets and the
  // profile-derived one, so the third element is the profile target.
  for (const auto& c : cases) {
    LogFolders f = AllFolders();
    f.app_data.reset();
    f.program_data.reset();
    f.executable_path.reset();
    if (!c.local) f.local_app_data.reset();
    if (!c.profile) f.user_profile.reset();
    if (!c.temp) f.temp.reset();
    auto targets = ApplicationLogTargets(f);
    if (c.third) {
      ASSERT_EQ(targets.size(), 3u);
      EXPECT_EQ(targets[2], *c.third);
    } else {
      EXPECT_TRUE(targets.empty());
    }
  }
  // USERPROFILE is not a source when LOCALAPPDATA is usable.
  LogFolders f = AllFolders();
  // With local_app_data usable, a different user_profile must not appear in any target.
  f.user_profile = L"D:\\elsewhere";
  for (const auto& target : ApplicationLogTargets(f)) EXPECT_EQ(target.find(L"D:\\"), std::wstring::npos);
}

TEST(LogPaths, DuplicatePathsDifferingInCaseAreListedOnce) {
  LogFolders f = AllFolders();
  // The executable's logs folder equals the ProgramData target apart from case, so five targets
  // remain and program_data's spelling is kept.
  f.executable_path = L"c:\\programdata\\VEXAAPP\\vexaapp.exe";  // installed inside ProgramData
  auto targets = ApplicationLogTargets(f);
  ASSERT_EQ(targets.size(), 5u);
  EXPECT_EQ(targets[4], L"C:\\ProgramData\\vexaapp\\logs\\vexaapp.log");

  // A temporary folder that is LOCALAPPDATA's log folder in other case: one bootstrap file.
  f.temp = L"c:\\USERS\\ann\\appdata\\local\\vexaapp\\logs";
  auto bootstrap = BootstrapLogFiles(f);
  EXPECT_THAT(bootstrap, ElementsAre(L"c:\\USERS\\ann\\appdata\\local\\vexaapp\\logs\\vexaapp-bootstrap.log",
                                     L"c:\\programdata\\VEXAAPP\\logs\\vexaapp-bootstrap.log"));
}

TEST(LogPaths, ExecutableWithoutSeparator) {
  LogFolders f = AllFolders();
  // With no separator in the path, the executable's bootstrap file is dropped while its
  // application target becomes the relative logs\vexaapp.log.
  f.executable_path = L"vexaapp.exe";
  EXPECT_EQ(BootstrapLogFiles(f).size(), 2u);
  EXPECT_EQ(ApplicationLogTargets(f).back(), L"logs\\vexaapp.log");
  f.executable_path.reset();  // unreadable: the target cannot be formed
  EXPECT_EQ(ApplicationLogTargets(f).size(), 5u);
}

TEST(LogPaths, FolderOf) {
  // The split happens at the last separator of either kind, and a bare file name has no folder.
  EXPECT_EQ(FolderOf(L"C:\\a\\b.exe"), L"C:\\a");
  EXPECT_EQ(FolderOf(L"Z:/x/y/b.exe"), L"Z:/x/y");
  EXPECT_EQ(FolderOf(L"b.exe"), std::nullopt);
}

}  // namespace
}  // namespace vexa::host
