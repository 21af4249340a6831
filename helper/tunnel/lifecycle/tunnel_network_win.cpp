#include "helper/tunnel/lifecycle/tunnel_network.h"
#include "helper/tunnel/iphelper/win_net.h"

namespace helper::tunnel {

SystemBindings MakeSystemBindings() {
  return SystemBindings{MakeWindowsNetInterfaces(), MakeWindowsRouteTable(), MakeWindowsNetworkProfileStore()};
}

}  // namespace helper::tunnel
