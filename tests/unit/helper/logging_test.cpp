#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helper/logging/log.h"
#include "helper/logging/logging.h"
#include "tests/unit/helper/fake_environment.h"

namespace {

using vexa::helper::testing::FakeEnvironment;

TEST(LogLevel, NormalizeAndResolve) {
  const std::vector<std::pair<std::string, std::string>> normalized = {
      {"DEBUG", "debug"}, {" info ", "info"}, {"verbose", "info"},     {"", "silent"},
      {"OFF", "silent"},  {"none", "silent"}, {" Silent\t", "silent"}, {"trace", "info"},
  };
  for (const auto& [in, want] : normalized) EXPECT_EQ(vexa::helper::normalizeLogLevel(in), want) << in;

  FakeEnvironment env;
  env.vars["HELPER_LOG_LEVEL"] = " off ";
  EXPECT_EQ(vexa::helper::resolveLogLevel("  DEBUG ", env), "DEBUG");
  EXPECT_EQ(vexa::helper::resolveLogLevel("  ", env), " off ");  // the variable, unchanged
  EXPECT_EQ(vexa::helper::normalizeLogLevel(vexa::helper::resolveLogLevel("", env)), "silent");
}

class ConfigureLogging : public ::testing::Test {
 protected:
  void TearDown() override { vexa::helper::configureLogging("silent", env, write(), clock()); }

  std::function<void(std::string_view)> write() {
    return [this](std::string_view text) { written.emplace_back(text); };
  }
  static std::function<vexa::helper::LocalDateTime()> clock() {
    return [] { return vexa::helper::LocalDateTime{2026, 3, 7, 9, 5, 1}; };
  }

  FakeEnvironment env;
  std::vector<std::string> written;
};

TEST_F(ConfigureLogging, InfoWritesPrefixedLinesAndSetsTheEngineLevel) {
  vexa::helper::configureLogging("Info", env, write(), clock());
  vexa::helper::Logf("port %d", 7897);
  EXPECT_EQ(vexa::helper::activeLogLevel(), "info");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], "2026/03/07 09:05:01 port 7897\n");
  EXPECT_EQ(env.vars["VEXATUN_LOG_LEVEL"], "info");
}

TEST_F(ConfigureLogging, KeepsAnEngineLevelAlreadySet) {
  env.vars["VEXATUN_LOG_LEVEL"] = "warn";
  vexa::helper::configureLogging("debug", env, write(), clock());
  EXPECT_EQ(env.vars["VEXATUN_LOG_LEVEL"], "warn");
  env.vars["VEXATUN_LOG_LEVEL"] = "  ";
  vexa::helper::configureLogging("debug", env, write(), clock());
  EXPECT_EQ(env.vars["VEXATUN_LOG_LEVEL"], "debug");
}

TEST_F(ConfigureLogging, SilentDiscardsLinesAndLeavesTheEngineAlone) {
  vexa::helper::configureLogging("info", env, write(), clock());
  env.vars.clear();
  vexa::helper::configureLogging("off", env, write(), clock());
  vexa::helper::LogLine("dropped");
  EXPECT_TRUE(written.empty());
  EXPECT_EQ(vexa::helper::activeLogLevel(), "silent");
  EXPECT_TRUE(vexa::helper::LogIsSilent());
  EXPECT_EQ(env.vars.count("VEXATUN_LOG_LEVEL"), 0u);
}

}  // namespace
