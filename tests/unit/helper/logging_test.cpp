/*
 * Checks how log levels are cleaned up and chosen, and what configureLogging does with them.
 * normalizeLogLevel maps free spellings onto a few names. resolveLogLevel takes a non-blank
 * argument before HELPER_LOG_LEVEL. configureLogging installs a writer and a clock, sets the
 * process-wide active level and exports VEXATUN_LOG_LEVEL into the environment. The
 * ConfigureLogging fixture captures written lines and pins the clock. Its TearDown resets logging
 * to silent, because activeLogLevel and LogIsSilent read state that outlives each test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helper/logging/log.h"
#include "helper/logging/logging.h"
#include "tests/unit/helper/fake_environment.h"

namespace {

using vexa::helper::testing::FakeEnvironment;

TEST(LogLevel, NormalizeAndResolve) {
  // Matching ignores case and surrounding whitespace. Unknown names such as "verbose" and "trace"
  // fall back to info, while empty, off and none all become silent.
  const std::vector<std::pair<std::string, std::string>> normalized = {
      {"DEBUG", "debug"}, {" info ", "info"}, {"verbose", "info"},     {"", "silent"},
      {"OFF", "silent"},  {"none", "silent"}, {" Silent\t", "silent"}, {"trace", "info"},
  };
  for (const auto& [in, want] : normalized) EXPECT_EQ(vexa::helper::normalizeLogLevel(in), want) << in;

  FakeEnvironment env;
  env.vars["HELPER_LOG_LEVEL"] = " off ";
  // A non-blank argument wins and comes back trimmed with its case kept: "  DEBUG " gives "DEBUG".
  EXPECT_EQ(vexa::helper::resolveLogLevel("  DEBUG ", env), "DEBUG");
  // A blank argument falls back to the variable, which comes back untrimmed; only normalizing it
  // later turns " off " into silent.
  EXPECT_EQ(vexa::helper::resolveLogLevel("  ", env), " off ");  // the variable, unchanged
  EXPECT_EQ(vexa::helper::normalizeLogLevel(vexa::helper::resolveLogLevel("", env)), "silent");
}

class ConfigureLogging : public ::testing::Test {
 protected:
  void TearDown() override { vexa::helper::configureLogging("silent", env_, Write(), Clock()); }

  std::function<void(std::string_view)> Write() {
    return [this](std::string_view text) { written_.emplace_back(text); };
  }
  static std::function<vexa::helper::LocalDateTime()> Clock() {
    return [] { return vexa::helper::LocalDateTime{2026, 3, 7, 9, 5, 1}; };
  }

  FakeEnvironment env_;
  std::vector<std::string> written_;
};

TEST_F(ConfigureLogging, InfoWritesPrefixedLinesAndSetsTheEngineLevel) {
  vexa::helper::configureLogging("Info", env_, Write(), Clock());
  vexa::helper::Logf("port %d", 7897);
  EXPECT_EQ(vexa::helper::activeLogLevel(), "info");
  ASSERT_EQ(written_.size(), 1u);
  // Each line is the clock's date and time, a space, the formatted text and a newline, so a fixed
  // clock makes the whole line predictable.
  EXPECT_EQ(written_[0], "2026/03/07 09:05:01 port 7897\n");
  EXPECT_EQ(env_.vars["VEXATUN_LOG_LEVEL"], "info");
}

TEST_F(ConfigureLogging, KeepsAnEngineLevelAlreadySet) {
  env_.vars["VEXATUN_LOG_LEVEL"] = "warn";
  vexa::helper::configureLogging("debug", env_, Write(), Clock());
  EXPECT_EQ(env_.vars["VEXATUN_LOG_LEVEL"], "warn");
  // A blank engine level counts as unset, so the next configuration overwrites it with the
  // normalized level.
  env_.vars["VEXATUN_LOG_LEVEL"] = "  ";
  vexa::helper::configureLogging("debug", env_, Write(), Clock());
  EXPECT_EQ(env_.vars["VEXATUN_LOG_LEVEL"], "debug");
}

TEST_F(ConfigureLogging, SilentDiscardsLinesAndLeavesTheEngineAlone) {
  vexa::helper::configureLogging("info", env_, Write(), Clock());
  // The variables are cleared first, so the later count shows that a silent configuration exports
  // nothing.
  env_.vars.clear();
  vexa::helper::configureLogging("off", env_, Write(), Clock());
  vexa::helper::LogLine("dropped");
  EXPECT_TRUE(written_.empty());
  EXPECT_EQ(vexa::helper::activeLogLevel(), "silent");
  EXPECT_TRUE(vexa::helper::LogIsSilent());
  EXPECT_EQ(env_.vars.count("VEXATUN_LOG_LEVEL"), 0u);
}

}  // namespace
