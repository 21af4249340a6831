// Holds a named mutex until its standard input closes. Prints "held" once it holds it.
//   installer_hold_mutex NAME     a plain mutex of that name, as any user could create
//                                 first ("Global\vexaapp.setup" squatted, for one)
//   installer_hold_mutex --setup  the setup's own lock, as a running setup holds it
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "installer/setup_objects/setup_objects_win.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  vexa::setup::SetupLockClaim claim;
  HANDLE mutex = nullptr;
  if (std::strcmp(argv[1], "--setup") == 0) {
    claim = vexa::setup::ClaimSetupLock();
    if (claim.outcome != vexa::setup::SetupLock::kHeld) return 1;
  } else {
    mutex = CreateMutexA(nullptr, FALSE, argv[1]);
    if (mutex == nullptr) return 1;
  }
  std::puts("held");
  std::fflush(stdout);
  char buffer[64];
  while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
  }
  if (mutex != nullptr) CloseHandle(mutex);
  return 0;
}
