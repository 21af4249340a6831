#include "host/diagnostics/ensure_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "host/diagnostics/log_paths.h"

namespace vexa::host {
namespace {

using ::testing::ElementsAre;

// A folder tree in memory: creating a folder needs its parent; listed failures override.
struct FakeFolders {
  std::set<std::wstring> existing{L"C:"};
  std::map<std::wstring, uint32_t> failures;
  std::vector<std::wstring> calls;

  CreateFolderFn Fn() {
    return [this](const wchar_t* text) -> uint32_t {
      const std::wstring folder(text);
      calls.push_back(folder);
      if (auto it = failures.find(folder); it != failures.end()) return it->second;
      if (existing.count(folder)) return kErrorAlreadyExists;
      auto parent = FolderOf(folder);
      if (!parent || !existing.count(*parent)) return kErrorPathNotFound;
      existing.insert(folder);
      return 0;
    };
  }
};

TEST(EnsureFolder, CreatesMissingParentsTopDown) {
  FakeFolders fs;
  EXPECT_EQ(EnsureFolderOf(L"C:\\a\\b\\logs\\vexaapp.log", fs.Fn()), 0u);
  EXPECT_TRUE(fs.existing.count(L"C:\\a\\b\\logs"));
  EXPECT_THAT(fs.calls, ElementsAre(L"C:\\a\\b\\logs", L"C:\\a\\b", L"C:\\a", L"C:\\a\\b", L"C:\\a\\b\\logs"));
}

TEST(EnsureFolder, ExistingFolderPassesWithOneCall) {
  FakeFolders fs;
  fs.existing.insert(L"C:\\logs");
  EXPECT_EQ(EnsureFolderOf(L"C:\\logs\\x.log", fs.Fn()), 0u);
  EXPECT_EQ(fs.calls.size(), 1u);
}

TEST(EnsureFolder, ErrorsOfTheFailingStepComeBack) {
  FakeFolders fs;
  fs.failures[L"C:\\ro"] = 5;  // access denied
  EXPECT_EQ(EnsureFolderOf(L"C:\\ro\\x.log", fs.Fn()), 5u);
  EXPECT_EQ(EnsureFolderOf(L"C:\\ro\\logs\\x.log", fs.Fn()), 5u);  // failing parent
  fs.failures[L"C:\\late"] = 0;                                    // parent fine ...
  fs.existing.insert(L"C:\\late");
  fs.failures[L"C:\\late\\logs"] = 32;  // ... child refused
  EXPECT_EQ(EnsureFolderOf(L"C:\\late\\logs\\x.log", fs.Fn()), 32u);
}

TEST(EnsureFolder, PathsWithoutUsableParent) {
  FakeFolders fs;
  EXPECT_EQ(EnsureFolderOf(L"vexaapp.log", fs.Fn()), 0u);  // no folder needed
  EXPECT_TRUE(fs.calls.empty());
  EXPECT_EQ(EnsureFolderOf(L"\\vexaapp.log", fs.Fn()), kErrorBadPathname);
  fs.existing.clear();  // not even the drive: recursion stops at the top
  EXPECT_EQ(EnsureFolderOf(L"Q:\\a\\x.log", fs.Fn()), kErrorBadPathname);
}

TEST(EnsureFolder, AFolderLongerThanTheFixedBufferIsRefusedWithoutACall) {
  FakeFolders fs;
  const std::wstring longest = L"C:\\" + std::wstring(kFixedPathChars - 4, L'a');  // fills the buffer
  const std::wstring too_long = longest + L"a";
  EXPECT_EQ(EnsureFolder(too_long, fs.Fn()), kErrorFilenameTooLong);
  EXPECT_TRUE(fs.calls.empty());
  EXPECT_EQ(EnsureFolder(longest, fs.Fn()), 0u);
  EXPECT_TRUE(fs.existing.count(longest));
}

// The shared data folder's log is skipped while a link stands in the place of its
// folder or of the folder above; deeper links, and the file itself, are not looked at.
TEST(FolderOrParentIsLink, LooksAtTheFileFolderAndTheOneAbove) {
  const std::wstring file = L"C:\\ProgramData\\vexaapp\\logs\\vexaapp.log";
  struct Case {
    const wchar_t* link;
    bool skipped;
  } cases[] = {
      {L"C:\\ProgramData\\vexaapp", true},
      {L"C:\\ProgramData\\vexaapp\\logs", true},
      {L"C:\\ProgramData", false},
      {L"", false},
  };
  for (const Case& c : cases) {
    std::vector<std::wstring> asked;
    const bool skipped = FolderOrParentIsLink(file, [&](const wchar_t* folder) {
      asked.emplace_back(folder);
      return std::wstring(folder) == c.link;
    });
    EXPECT_EQ(skipped, c.skipped) << std::string(c.link, c.link + wcslen(c.link));
    EXPECT_LE(asked.size(), 2u);
  }
  EXPECT_FALSE(FolderOrParentIsLink(L"vexaapp.log", [](const wchar_t*) { return true; }));
}

}  // namespace
}  // namespace vexa::host
