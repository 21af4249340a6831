// The proxy store's work at the ends of the host's life: the main window's destruction,
// the end of the Windows session (log-off, shut-down, restart, or the Restart Manager
// closing the program for an installer) and a start-up that gives up. Each waits on the
// UI thread for the store's one worker, bounded, since the process may end right after.
#include <string>

#include "host/diagnostics/log_files.h"
#include "host/os_integration/channels.h"
#include "host/os_integration/proxy_store.h"
#include "host/os_integration/proxy_store_worker.h"

namespace {

using vexa::osint::kStoreWaitLimit;
using vexa::osint::RunStoreTask;

void RestoreBehindTheQueue(const char* when) {
  if (RunStoreTask([] { (void)RestoreSystemProxyIfBackedUp(); }, kStoreWaitLimit)) return;
  const std::string line =
      std::string("proxy store still busy ") + when + "; the user's proxy settings are restored at the next launch";
  LogNative("app", line.c_str());
}

}  // namespace

void RestoreSystemProxyAtClose() { RestoreBehindTheQueue("when the window closed"); }

void RestoreSystemProxyAtSessionEnd() {
  // Refused at once, so that a call queued behind the restore cannot point the proxy at
  // the core again before Windows ends the process.
  vexa::osint::RefuseEnabling();
  RestoreBehindTheQueue("at the end of the session");
}

void FinishProxyStoreWork() {
  if (RunStoreTask([] {}, kStoreWaitLimit)) return;
  LogNative("app", "proxy store still busy when start-up gave up");
}
