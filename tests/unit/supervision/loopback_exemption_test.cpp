#include "helper/supervision/loopback_exemption.h"

#include <gtest/gtest.h>

#include "tests/unit/supervision/fakes.h"

namespace helper::supervision {
namespace {

using testing::LogCapture;

struct FakeIsolation final : NetworkIsolation {
  vexa::Status bound;
  uint32_t enumResult = 0;
  uint32_t setResult = 0;
  std::vector<const void*> containers;
  std::vector<const void*> configured;
  int setCalls = 0, frees = 0;

  vexa::Status bind() override { return bound; }
  uint32_t enumAppContainers(std::vector<const void*>& sids) override {
    if (enumResult == 0) sids = containers;
    return enumResult;
  }
  uint32_t setAppContainerConfig(const std::vector<const void*>& sids) override {
    ++setCalls;
    configured = sids;
    return setResult;
  }
  void freeAppContainers() override { ++frees; }
};

int a, b, c;

TEST(EnableAllUwpLoopback, ExemptsEveryContainerInOrder) {
  LogCapture log;
  FakeIsolation iso;
  iso.containers = {&a, &b, &c};
  ASSERT_TRUE(enableAllUwpLoopback(iso));
  EXPECT_EQ(iso.configured, iso.containers);
  EXPECT_EQ(iso.frees, 1);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Successfully enabled UWP loopback for 3 applications."});
}

TEST(EnableAllUwpLoopback, NoContainersSucceedsWithoutConfiguring) {
  LogCapture log;
  FakeIsolation iso;
  ASSERT_TRUE(enableAllUwpLoopback(iso));
  EXPECT_EQ(iso.setCalls, 0);
  EXPECT_EQ(iso.frees, 1);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"No UWP app containers found."});
}

TEST(EnableAllUwpLoopback, FailuresCarryTheCodeInHex) {
  FakeIsolation enumFails;
  enumFails.enumResult = 0x80070005;
  vexa::Status s = enableAllUwpLoopback(enumFails);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "NetworkIsolationEnumAppContainers failed with error code: 80070005");
  EXPECT_EQ(enumFails.frees, 0);

  FakeIsolation setFails;
  setFails.containers = {&a};
  setFails.setResult = 0x57;
  s = enableAllUwpLoopback(setFails);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "NetworkIsolationSetAppContainerConfig failed with error code: 57");
  EXPECT_EQ(setFails.frees, 1);

  FakeIsolation missing;
  missing.bound = vexa::Error{"load firewallapi.dll: The specified module could not be found"};
  s = enableAllUwpLoopback(missing);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "load firewallapi.dll: The specified module could not be found");
}

}  // namespace
}  // namespace helper::supervision
