#pragma once
// Whether a setup (or uninstall) of the product may run: the decision over what the two
// lock objects said. Plain code, no OS calls; setup_objects_win.h asks the objects.
//
// Two objects, so that no user can keep the product from being installed:
// - the mutex "Global\vexaapp.setup", which earlier versions' setups use too. Any user can
//   create that name first, so it counts as a running setup only when its owner is SYSTEM
//   or the administrators (a setup creates it so; a standard user cannot);
// - a mutex in a private namespace whose boundary holds the administrators' SID at high
//   integrity, which only an elevated process can create. Where the system has no private
//   namespaces (Wine), the first object is all there is.
namespace vexa::setup {

enum class GlobalMutex {
  kCreated,      // this setup created it
  kHeldBySetup,  // it exists and belongs to SYSTEM or the administrators
  kSquatted,     // it exists under another owner, or refuses this setup
};

enum class PrivateMutex {
  kUnavailable,  // no private namespace here (or it could not be made)
  kCreated,      // this setup created it
  kExists,       // another setup holds it
};

enum class SetupLock {
  kHeld,       // this setup runs alone
  kBusy,       // another setup or uninstall runs: exit 6
  kUnguarded,  // a user squats the only object there is: run, but nothing keeps a second setup out
};

SetupLock DecideSetupLock(GlobalMutex global, PrivateMutex private_mutex);

}  // namespace vexa::setup
