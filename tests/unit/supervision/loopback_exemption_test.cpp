/*
 * enableAllUwpLoopback and RemoveAddedUwpLoopback are driven through a fake isolation API, which
 * holds the machine's app containers, its exemption list and chosen error codes, and a fake record
 * of what the service added. The tests check that missing containers are appended after the
 * existing entries, that only those are recorded, and that removal takes back exactly the record.
 * They also check when the container list is freed, which log lines appear, and how failure codes
 * become messages.
 */
#include "helper/supervision/loopback_exemption.h"

#include <gtest/gtest.h>

#include "tests/unit/supervision/fakes.h"

namespace vexa::helper::supervision {
namespace {

using testing::LogCapture;
using Sids = std::vector<std::string>;

// Each call returns its *_result field. Only on 0 does it copy a list out or, for Set, replace
// exempt, so a failing call leaves both sides untouched. set_calls and frees count how often the
// code configures and frees.
struct FakeIsolation final : NetworkIsolation {
  vexa::Status bound;
  uint32_t enum_result = 0;
  uint32_t get_result = 0;
  uint32_t set_result = 0;
  Sids containers;  // on the machine
  Sids exempt;      // the machine's exemption list
  int set_calls = 0, frees = 0;

  vexa::Status Bind() override { return bound; }
  uint32_t EnumAppContainers(Sids& sids) override {
    if (enum_result == 0) sids = containers;
    return enum_result;
  }
  uint32_t GetAppContainerConfig(Sids& sids) override {
    if (get_result == 0) sids = exempt;
    return get_result;
  }
  uint32_t SetAppContainerConfig(const Sids& sids) override {
    ++set_calls;
    if (set_result == 0) exempt = sids;
    return set_result;
  }
  void FreeAppContainers() override { ++frees; }
};

// Keeps the added SIDs in memory, and SetAdded always succeeds.
struct FakeRecord final : ExemptionRecord {
  Sids sids;
  Sids Added() override { return sids; }
  vexa::Status SetAdded(const Sids& s) override {
    sids = s;
    return {};
  }
};

// kUsers is exempt but matches no installed container.
const std::string kA = "S-1-15-2-1", kB = "S-1-15-2-2", kC = "S-1-15-2-3", kUsers = "S-1-15-2-99";

// The machine's list keeps what others put there; the service adds what is missing,
// remembers exactly that, and its uninstall takes exactly that away again.
TEST(UwpLoopback, AddsOnlyWhatIsMissingAndTakesBackOnlyWhatItAdded) {
  LogCapture log;
  FakeIsolation iso;
  FakeRecord record;
  iso.containers = {kA, kB, kC};
  iso.exempt = {kUsers, kB};  // a user exempted b (and a container since uninstalled) earlier
  ASSERT_TRUE(enableAllUwpLoopback(iso, record));
  // Existing entries keep their places, and the missing kA and kC are appended in container order.
  // kB was already there, so it is not recorded.
  EXPECT_EQ(iso.exempt, (Sids{kUsers, kB, kA, kC}));
  EXPECT_EQ(record.sids, (Sids{kA, kC}));
  // The enumerated container list is freed once after a successful enumeration.
  EXPECT_EQ(iso.frees, 1);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Successfully enabled UWP loopback for 2 applications."});

  // Applying the proxy again changes nothing.
  ASSERT_TRUE(enableAllUwpLoopback(iso, record));
  // Nothing is missing on the second run, so Set is not called again.
  EXPECT_EQ(iso.set_calls, 1);

  // A container installed later is added and recorded beside the first ones.
  const std::string d = "S-1-15-2-4";
  iso.containers.push_back(d);
  ASSERT_TRUE(enableAllUwpLoopback(iso, record));
  EXPECT_EQ(record.sids, (Sids{kA, kC, d}));

  ASSERT_TRUE(RemoveAddedUwpLoopback(iso, record));
  EXPECT_EQ(iso.exempt, (Sids{kUsers, kB}));
  EXPECT_TRUE(record.sids.empty());
  const int sets = iso.set_calls;
  ASSERT_TRUE(RemoveAddedUwpLoopback(iso, record)) << "nothing recorded: nothing to take back";
  EXPECT_EQ(iso.set_calls, sets);
}

TEST(UwpLoopback, NoContainersSucceedsWithoutConfiguring) {
  LogCapture log;
  FakeIsolation iso;
  FakeRecord record;
  // With no containers the call succeeds without Set, but the empty enumeration is still freed.
  ASSERT_TRUE(enableAllUwpLoopback(iso, record));
  EXPECT_EQ(iso.set_calls, 0);
  EXPECT_EQ(iso.frees, 1);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"No UWP app containers found."});
}

TEST(UwpLoopback, FailuresCarryTheCodeInHexAndRecordNothing) {
  FakeRecord record;
  FakeIsolation enum_fails;
  // Codes are printed in hex without a 0x prefix or padding: 0x6 gives "6" and 0x57 gives "57".
  enum_fails.enum_result = 0x80070005;
  vexa::Status s = enableAllUwpLoopback(enum_fails, record);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "NetworkIsolationEnumAppContainers failed with error code: 80070005");
  // A failed enumeration frees nothing, while failures after it still free once.
  EXPECT_EQ(enum_fails.frees, 0);

  FakeIsolation get_fails;
  get_fails.containers = {kA};
  get_fails.get_result = 0x6;
  s = enableAllUwpLoopback(get_fails, record);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "NetworkIsolationGetAppContainerConfig failed with error code: 6");
  EXPECT_EQ(get_fails.set_calls, 0) << "a list that could not be read is never replaced";
  EXPECT_EQ(get_fails.frees, 1);

  FakeIsolation set_fails;
  set_fails.containers = {kA};
  set_fails.set_result = 0x57;
  s = enableAllUwpLoopback(set_fails, record);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "NetworkIsolationSetAppContainerConfig failed with error code: 57");
  EXPECT_EQ(set_fails.frees, 1);
  // A failed Set adds nothing to the record.
  EXPECT_TRUE(record.sids.empty());

  FakeIsolation missing;
  // A failed Bind passes its own message through unchanged.
  missing.bound = vexa::Error{"load firewallapi.dll: The specified module could not be found"};
  s = enableAllUwpLoopback(missing, record);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "load firewallapi.dll: The specified module could not be found");

  // The uninstall keeps its record when the list cannot be read: a later try still knows.
  record.sids = {kA};
  // get_fails answers the read with error 6.
  s = RemoveAddedUwpLoopback(get_fails, record);
  ASSERT_FALSE(s);
  EXPECT_EQ(record.sids, Sids{kA});
}

}  // namespace
}  // namespace vexa::helper::supervision
