/*
 * Wires one platform's pieces into the port check, the system proxy and the supervisor loop, all
 * sharing one steady clock. Each member is built from the ones before it, so the members must stay
 * declared in this order.
 */
#include "helper/supervision/supervisor_stack.h"

#include "helper/logging/log.h"
#include "helper/runtime_files/data_dir_accessors.h"
#include "helper/service/graceful_shutdown.h"

namespace vexa::helper::supervision {

SupervisorStack::SupervisorStack(SupervisorPlatform platform)
    : platform_(std::move(platform)),
      ownership_(*platform_.processes, clock_, platform_.policy),
      port_(ownership_, platform_.ownership_answer),
      proxy_(SystemProxyDeps{
          platform_.registry.get(),
          &clock_,
          [this](const runtime_files::DataDirReading& tick) { return port_.socks5PortOwnedByProduct(tick); },
          [this]() -> vexa::Status {
            // A platform without network isolation, such as Linux, which leaves both null, skips
            // the loopback step and reports success.
            if (!platform_.isolation || !platform_.exemptions) return vexa::Status::Ok();
            return enableAllUwpLoopback(*platform_.isolation, *platform_.exemptions);
          },
          [this](const ProxyConfig& config) {
            setupGracefulShutdown([this, config] { proxy_.setProxyEnable(false, config); });
          },
          {},
      }),
      supervisor_(SupervisorDeps{&port_, &proxy_, platform_.tunnel.get(), &clock_,
                                 [] { return runtime_files::ReadDataDir(LogLine); }, &ProcessDirectPathGate()}) {}

}  // namespace vexa::helper::supervision
