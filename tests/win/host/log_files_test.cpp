// The log writers in a real process: which files get which lines, CR LF after every
// line, cut lines, the start-up and log-targets lines, and an unwritable target.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "tests/win/host/process_fixture.h"

namespace vexa::host::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;

bool AnyMatches(const std::vector<std::string>& lines, const std::string& pattern) {
  std::regex re(pattern);
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_match(l, re); });
}

class LogFiles : public ::testing::Test {
 protected:
  void RunProbe(const std::map<std::wstring, std::wstring>& overrides = {}) {
    CopyInto(TestBinaryFolder(), sandbox_.install(), {L"host_log_probe.exe"});
    auto result =
        RunProcess(sandbox_.install() / "host_log_probe.exe", L"", sandbox_.Environment(overrides), sandbox_.root());
    ASSERT_TRUE(result.finished);
    ASSERT_EQ(result.exit_code, 0u);
  }
  Sandbox sandbox_;
};

TEST_F(LogFiles, EveryTargetGetsItsKindOfLines) {
  RunProbe();
  const auto temp_bootstrap = ReadLogLines(sandbox_.temp() / "vexaapp-bootstrap.log");
  const auto temp_app = ReadLogLines(sandbox_.temp() / "vexaapp.log");
  const auto local_bootstrap = ReadLogLines(sandbox_.local_app_data() / "vexaapp/logs/vexaapp-bootstrap.log");
  const auto local_app = ReadLogLines(sandbox_.local_app_data() / "vexaapp/logs/vexaapp.log");
  const auto roaming_app = ReadLogLines(sandbox_.app_data() / "vexaapp/logs/vexaapp.log");
  const auto program_app = ReadLogLines(sandbox_.program_data() / "vexaapp/logs/vexaapp.log");
  const auto install_bootstrap = ReadLogLines(sandbox_.install() / "logs/vexaapp-bootstrap.log");
  const auto install_app = ReadLogLines(sandbox_.install() / "logs/vexaapp.log");

  // The temporary bootstrap file holds both kinds, in time order.
  const size_t enter = IndexOf(temp_bootstrap, "[bootstrap] InitCrashLogger enter");
  const size_t started = IndexOf(temp_bootstrap, "[native/app] vexaapp runner started version=1.0.41+42 pid=");
  const size_t written = IndexOf(temp_bootstrap, "[bootstrap] InitCrashLogger startup line written");
  const size_t targets = IndexOf(temp_bootstrap, "[native/app] log targets:");
  const size_t probe_done = IndexOf(temp_bootstrap, "[bootstrap] InitCrashLogger path probe done");
  EXPECT_EQ(IndexOf(temp_bootstrap, "[bootstrap] probe bootstrap before init"), 0u);
  EXPECT_LT(enter, started);
  EXPECT_LT(started, written);
  EXPECT_LT(written, targets);
  EXPECT_LT(targets, probe_done);
  EXPECT_LT(probe_done, temp_bootstrap.size());
  EXPECT_TRUE(AnyMatches(temp_bootstrap, std::string(kTimestampPattern) + R"( \[native/app\] probe tagged line)"));
  EXPECT_TRUE(
      AnyMatches(temp_bootstrap, std::string(kTimestampPattern) + R"( \[bootstrap\] probe bootstrap before init)"));
  EXPECT_THAT(temp_bootstrap, Contains(HasSubstr("[native/crash] probe crash line")));

  // Bootstrap lines only in the bootstrap files, tagged lines only in the application log.
  for (const auto* lines : {&local_bootstrap, &install_bootstrap}) {
    EXPECT_EQ(IndexOf(*lines, "[native/app]"), lines->size());
    EXPECT_LT(IndexOf(*lines, "[bootstrap] InitCrashLogger enter"), lines->size());
  }
  for (const auto* lines : {&temp_app, &local_app, &roaming_app, &program_app, &install_app}) {
    EXPECT_EQ(IndexOf(*lines, "[bootstrap]"), lines->size());
    EXPECT_LT(IndexOf(*lines, "[native/app] probe tagged line"), lines->size());
    EXPECT_LT(IndexOf(*lines, "[native/core] FreeCString SEH code=0xc0000005"), lines->size());
    EXPECT_LT(IndexOf(*lines, "[native/crash] probe crash line"), lines->size());
    EXPECT_EQ(IndexOf(*lines, "never written"), lines->size());
  }

  // Over-long lines are cut, and still end with CR LF (ReadLogLines checks that).
  const size_t long_bootstrap = IndexOf(local_bootstrap, "[bootstrap] bbbb");
  ASSERT_LT(long_bootstrap, local_bootstrap.size());
  EXPECT_EQ(local_bootstrap[long_bootstrap].size(), 511u);
  const size_t long_tagged = IndexOf(local_app, "[native/core] nnnn");
  ASSERT_LT(long_tagged, local_app.size());
  EXPECT_EQ(local_app[long_tagged].size(), 1023u);

  // The log-targets line lists the six targets, all writable.
  const std::string& line = temp_bootstrap[targets];
  for (const fs::path& target :
       {sandbox_.temp() / "vexaapp-bootstrap.log", sandbox_.temp() / "vexaapp.log",
        sandbox_.local_app_data() / "vexaapp\\logs\\vexaapp.log", sandbox_.app_data() / "vexaapp\\logs\\vexaapp.log",
        sandbox_.program_data() / "vexaapp\\logs\\vexaapp.log", sandbox_.install() / "logs\\vexaapp.log"}) {
    EXPECT_THAT(line, HasSubstr(" ok=" + target.string())) << line;
  }
  EXPECT_THAT(line, ::testing::Not(HasSubstr("fail=")));
}

// A target whose folder cannot be made is reported with its error and skipped (here a
// file stands where a folder belongs, which is not taken for the folder); with
// LOCALAPPDATA and USERPROFILE gone, the profile target moves into the temporary folder.
TEST_F(LogFiles, UnwritableTargetAndProfileFallback) {
  const fs::path blocker = sandbox_.root() / "not-a-folder";
  std::ofstream(blocker) << "a file where a folder should be";
  RunProbe({{L"ProgramData", blocker.wstring()}, {L"LOCALAPPDATA", L""}, {L"USERPROFILE", L""}});

  const auto temp_bootstrap = ReadLogLines(sandbox_.temp() / "vexaapp-bootstrap.log");
  const size_t targets = IndexOf(temp_bootstrap, "[native/app] log targets:");
  ASSERT_LT(targets, temp_bootstrap.size());
  const std::string& line = temp_bootstrap[targets];
  // ERROR_FILE_EXISTS: a file stands where a folder of the path belongs.
  EXPECT_THAT(line, HasSubstr(" fail=" + (blocker / "vexaapp\\logs\\vexaapp.log").string() + "(err=80)"));
  EXPECT_THAT(line, HasSubstr(" ok=" + (sandbox_.temp() / "vexaapp\\logs\\vexaapp.log").string()));
  EXPECT_THAT(line, ::testing::Not(HasSubstr(sandbox_.local_app_data().string())));

  const auto fallback = ReadLogLines(sandbox_.temp() / "vexaapp/logs/vexaapp.log");
  EXPECT_LT(IndexOf(fallback, "[native/app] probe tagged line"), fallback.size());
  const auto install_app = ReadLogLines(sandbox_.install() / "logs/vexaapp.log");
  EXPECT_LT(IndexOf(install_app, "[native/app] probe tagged line"), install_app.size());
}

}  // namespace
}  // namespace vexa::host::testing
