#pragma once
// One IPv4 default route as the routing code sees it.
#include <cstdint>
#include <string>

namespace vexa::helper::tunnel {

struct defaultRoute {
  std::string gateway;  // next hop text, "0.0.0.0" for an on-link route
  std::string dev;      // alias of the route's interface, "" when unreadable
  uint32_t metric = 0;  // the route's own metric
  std::string bindIP;   // primary IPv4 of the route's interface, "" when none
  uint32_t ifIndex = 0;
};

}  // namespace vexa::helper::tunnel
