/*
 * Turns what the two lock objects said into one outcome: any sign of another setup means busy,
 * otherwise held needs either object created here.
 */
#include "installer/setup_objects/setup_lock.h"

namespace vexa::setup {

SetupLock DecideSetupLock(GlobalMutex global, PrivateMutex private_mutex) {
  if (global == GlobalMutex::kHeldBySetup || private_mutex == PrivateMutex::kExists) return SetupLock::kBusy;
  if (private_mutex == PrivateMutex::kCreated || global == GlobalMutex::kCreated) return SetupLock::kHeld;
  return SetupLock::kUnguarded;
}

}  // namespace vexa::setup
