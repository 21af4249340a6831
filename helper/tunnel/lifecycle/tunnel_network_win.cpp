/*
 * Binds every seam on Windows, so unlike Linux the profile store and adapter key store exist and
 * their clean-up runs.
 */
#include "helper/tunnel/lifecycle/tunnel_network.h"
#include "helper/tunnel/iphelper/dns_guard_win.h"
#include "helper/tunnel/iphelper/win_net.h"

namespace vexa::helper::tunnel {

SystemBindings MakeSystemBindings() {
  return SystemBindings{MakeWindowsNetInterfaces(), MakeWindowsRouteTable(), MakeWindowsNetworkProfileStore(),
                        MakeWindowsDnsGuard(), MakeWindowsAdapterKeyStore()};
}

}  // namespace vexa::helper::tunnel
