#include "helper/tunnel/netlink/linux_net.h"
#include "helper/tunnel/lifecycle/tunnel_network.h"

namespace helper::tunnel {

// Linux keeps no network profiles: the clean-up has nothing to do there.
SystemBindings MakeSystemBindings() {
  return SystemBindings{MakeLinuxNetInterfaces(), MakeLinuxRouteTable(), nullptr, MakeLinuxDnsGuard()};
}

}  // namespace helper::tunnel
