/*
 * Builds a SystemProxy on the real registry and a steady clock, with no other dependencies, and
 * runs the stop's switch-off on this thread from the data directory's current reading.
 */
#include "helper/supervision/uninstall_cleanup.h"

#include "helper/logging/log.h"
#include "helper/runtime_files/data_dir_accessors.h"
#include "helper/supervision/proxy_registry_win.h"
#include "helper/supervision/system_proxy.h"
#include "helper/time/clock.h"

namespace vexa::helper::supervision {

void PutBackProxiesAtUninstall() {
  WinProxyRegistry registry;
  SteadyClock clock;
  SystemProxyDeps deps;
  deps.registry = &registry;
  deps.clock = &clock;
  SystemProxy proxy(deps);
  proxy.ClearAllProxies(runtime_files::ReadDataDir(LogLine));
}

}  // namespace vexa::helper::supervision
