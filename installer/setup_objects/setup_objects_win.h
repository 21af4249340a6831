#pragma once
// The named objects and registry values a setup or uninstall of the product works with:
// its own lock (setup_lock.h), the request to every running host to close
// (common/win/host_close_request.h), and the count of hosts still running from the
// install folder, in any session. Used by the installer through the NSIS plug-in
// (nsis_plugin_win.cpp) and by the tests directly. Run elevated.
#include <windows.h>

#include <string>
#include <vector>

#include "common/win/unique_handle.h"
#include "installer/setup_objects/setup_lock.h"

namespace vexa::setup {

inline constexpr wchar_t kSetupMutexName[] = L"Global\\vexaapp.setup";
inline constexpr wchar_t kPrivateNamespaceName[] = L"vexaapp";
inline constexpr wchar_t kPrivateSetupMutexName[] = L"vexaapp\\setup";

struct SetupLockClaim {
  SetupLock outcome = SetupLock::kBusy;
  // What the setup holds for as long as it runs (the mutexes, the private namespace).
  std::vector<win::UniqueHandle> held;
  std::wstring detail;  // for the setup's log: what the objects said
};

// Claims the lock; the claim's handles keep it until they are closed (the plug-in keeps
// them for the life of the setup process).
SetupLockClaim ClaimSetupLock();

// Raises the close request that every running host watches. 0 or the registry's error.
LONG RequestHostsClose();

// How many processes, in any session, run the program at `host_path` (compared without
// regard to case). Processes that cannot be looked at are not counted.
int CountRunningHosts(const std::wstring& host_path);

}  // namespace vexa::setup
