/*
 * Provides the Windows bindings: interfaces, routes and a network profile store, each built by its
 * Windows factory.
 */
#include "helper/tunnel/tunnel_network.h"
#include "helper/tunnel/win_net.h"

namespace helper::tunnel {

SystemBindings MakeSystemBindings() {
  return SystemBindings{MakeWindowsNetInterfaces(), MakeWindowsRouteTable(), MakeWindowsNetworkProfileStore()};
}

}  // namespace helper::tunnel
