#include "helper/supervision/supervisor_stack.h"

#include "helper/buildconfig/buildconfig.h"
#include "helper/graceful_shutdown.h"

namespace helper::supervision {

SupervisorStack::SupervisorStack(SupervisorPlatform platform)
    : platform_(std::move(platform)),
      ownership_(*platform_.processes, clock_, [] { return buildconfig::ListenPort(); },
                 platform_.policy),
      port_(ownership_, platform_.ownershipAnswer),
      proxy_(SystemProxyDeps{
          platform_.registry.get(),
          &clock_,
          [] { return buildconfig::SystemProxyDisabled(); },
          [] { return ProxyIdentity{buildconfig::ListenAddr(), buildconfig::ListenPortStr()}; },
          [this] { return port_.socks5PortOwnedByProduct(); },
          [this]() -> vexa::Status {
            if (!platform_.isolation) return vexa::Status::Ok();
            return enableAllUwpLoopback(*platform_.isolation);
          },
          [this](const ProxyConfig& config) {
            setupGracefulShutdown([this, config] { proxy_.setProxyEnable(false, config); });
          },
          {},
      }),
      supervisor_(SupervisorDeps{&port_, &proxy_, platform_.tunnel.get(), &clock_,
                                 [] { return buildconfig::IsTunMode(); }}) {}

}  // namespace helper::supervision
