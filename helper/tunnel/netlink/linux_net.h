#pragma once
// Linux-real bindings of the seams (rtnetlink), working in the network namespace of the
// calling thread. Adapter names go through LinuxIfName() everywhere.
#include <memory>

#include "helper/tunnel/decisions/net_interfaces.h"
#include "helper/tunnel/decisions/route_table.h"

namespace helper::tunnel {

std::unique_ptr<NetInterfaces> MakeLinuxNetInterfaces();
std::unique_ptr<RouteTable> MakeLinuxRouteTable();

}  // namespace helper::tunnel
