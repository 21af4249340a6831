#include "helper/supervision/loopback_exemption.h"

#include <gtest/gtest.h>

#include "tests/unit/supervision/fakes.h"

namespace vexa::helper::supervision {
namespace {

using testing::LogCapture;
using Sids = std::vector<std::string>;

struct FakeIsolation final : NetworkIsolation {
  vexa::Status bound;
  uint32_t enumResult = 0;
  uint32_t getResult = 0;
  uint32_t setResult = 0;
  Sids containers;  // on the machine
  Sids exempt;      // the machine's exemption list
  int setCalls = 0, frees = 0;

  vexa::Status Bind() override { return bound; }
  uint32_t EnumAppContainers(Sids& sids) override {
    if (enumResult == 0) sids = containers;
    return enumResult;
  }
  uint32_t GetAppContainerConfig(Sids& sids) override {
    if (getResult == 0) sids = exempt;
    return getResult;
  }
  uint32_t SetAppContainerConfig(const Sids& sids) override {
    ++setCalls;
    if (setResult == 0) exempt = sids;
    return setResult;
  }
  void FreeAppContainers() override { ++frees; }
};

struct FakeRecord final : ExemptionRecord {
  Sids sids;
  Sids Added() override { return sids; }
  vexa::Status SetAdded(const Sids& s) override {
    sids = s;
    return {};
  }
};

const std::string a = "S-1-15-2-1", b = "S-1-15-2-2", c = "S-1-15-2-3", users = "S-1-15-2-99";

// The machine's list keeps what others put there; the service adds what is missing,
// remembers exactly that, and its uninstall takes exactly that away again.
TEST(UwpLoopback, AddsOnlyWhatIsMissingAndTakesBackOnlyWhatItAdded) {
  LogCapture log;
  FakeIsolation iso;
  FakeRecord record;
  iso.containers = {a, b, c};
  iso.exempt = {users, b};  // a user exempted b (and a container since uninstalled) earlier
  ASSERT_TRUE(enableAllUwpLoopback(iso, record));
  EXPECT_EQ(iso.exempt, (Sids{users, b, a, c}));
  EXPECT_EQ(record.sids, (Sids{a, c}));
  EXPECT_EQ(iso.frees, 1);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Successfully enabled UWP loopback for 2 applications."});

  // Applying the proxy again changes nothing.
  ASSERT_TRUE(enableAllUwpLoopback(iso, record));
  EXPECT_EQ(iso.setCalls, 1);

  // A container installed later is added and recorded beside the first ones.
  const std::string d = "S-1-15-2-4";
  iso.containers.push_back(d);
  ASSERT_TRUE(enableAllUwpLoopback(iso, record));
  EXPECT_EQ(record.sids, (Sids{a, c, d}));

  ASSERT_TRUE(RemoveAddedUwpLoopback(iso, record));
  EXPECT_EQ(iso.exempt, (Sids{users, b}));
  EXPECT_TRUE(record.sids.empty());
  const int sets = iso.setCalls;
  ASSERT_TRUE(RemoveAddedUwpLoopback(iso, record)) << "nothing recorded: nothing to take back";
  EXPECT_EQ(iso.setCalls, sets);
}

TEST(UwpLoopback, NoContainersSucceedsWithoutConfiguring) {
  LogCapture log;
  FakeIsolation iso;
  FakeRecord record;
  ASSERT_TRUE(enableAllUwpLoopback(iso, record));
  EXPECT_EQ(iso.setCalls, 0);
  EXPECT_EQ(iso.frees, 1);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"No UWP app containers found."});
}

TEST(UwpLoopback, FailuresCarryTheCodeInHexAndRecordNothing) {
  FakeRecord record;
  FakeIsolation enumFails;
  enumFails.enumResult = 0x80070005;
  vexa::Status s = enableAllUwpLoopback(enumFails, record);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "NetworkIsolationEnumAppContainers failed with error code: 80070005");
  EXPECT_EQ(enumFails.frees, 0);

  FakeIsolation getFails;
  getFails.containers = {a};
  getFails.getResult = 0x6;
  s = enableAllUwpLoopback(getFails, record);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "NetworkIsolationGetAppContainerConfig failed with error code: 6");
  EXPECT_EQ(getFails.setCalls, 0) << "a list that could not be read is never replaced";
  EXPECT_EQ(getFails.frees, 1);

  FakeIsolation setFails;
  setFails.containers = {a};
  setFails.setResult = 0x57;
  s = enableAllUwpLoopback(setFails, record);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "NetworkIsolationSetAppContainerConfig failed with error code: 57");
  EXPECT_EQ(setFails.frees, 1);
  EXPECT_TRUE(record.sids.empty());

  FakeIsolation missing;
  missing.bound = vexa::Error{"load firewallapi.dll: The specified module could not be found"};
  s = enableAllUwpLoopback(missing, record);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "load firewallapi.dll: The specified module could not be found");

  // The uninstall keeps its record when the list cannot be read: a later try still knows.
  record.sids = {a};
  s = RemoveAddedUwpLoopback(getFails, record);
  ASSERT_FALSE(s);
  EXPECT_EQ(record.sids, Sids{a});
}

}  // namespace
}  // namespace vexa::helper::supervision
