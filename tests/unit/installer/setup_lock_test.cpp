// When a setup of the product may run: what the two lock objects said, decided.
#include "installer/setup_objects/setup_lock.h"

#include <gtest/gtest.h>

namespace vexa::setup {
namespace {

TEST(DecideSetupLock, ASquattedNameNeverStopsASetupAndARealSetupAlwaysDoes) {
  struct Case {
    GlobalMutex global;
    PrivateMutex private_mutex;
    SetupLock outcome;
  } cases[] = {
      {GlobalMutex::kCreated, PrivateMutex::kCreated, SetupLock::kHeld},
      {GlobalMutex::kCreated, PrivateMutex::kUnavailable, SetupLock::kHeld},
      {GlobalMutex::kSquatted, PrivateMutex::kCreated, SetupLock::kHeld},           // Windows: the namespace guards
      {GlobalMutex::kSquatted, PrivateMutex::kUnavailable, SetupLock::kUnguarded},  // Wine: runs, unguarded
      {GlobalMutex::kHeldBySetup, PrivateMutex::kUnavailable, SetupLock::kBusy},    // an earlier version's setup
      {GlobalMutex::kHeldBySetup, PrivateMutex::kCreated, SetupLock::kBusy},
      {GlobalMutex::kCreated, PrivateMutex::kExists, SetupLock::kBusy},
      {GlobalMutex::kSquatted, PrivateMutex::kExists, SetupLock::kBusy},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DecideSetupLock(c.global, c.private_mutex), c.outcome)
        << static_cast<int>(c.global) << "/" << static_cast<int>(c.private_mutex);
}

}  // namespace
}  // namespace vexa::setup
