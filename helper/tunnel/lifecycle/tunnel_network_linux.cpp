#include "helper/tunnel/netlink/linux_net.h"
#include "helper/tunnel/lifecycle/tunnel_network.h"

namespace vexa::helper::tunnel {

// Linux keeps no network profiles and no interface keys: nothing to clean up there.
SystemBindings MakeSystemBindings() {
  return SystemBindings{MakeLinuxNetInterfaces(), MakeLinuxRouteTable(), nullptr, MakeLinuxDnsGuard(), nullptr};
}

}  // namespace vexa::helper::tunnel
