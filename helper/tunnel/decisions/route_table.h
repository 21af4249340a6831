#pragma once
// Seam over the IPv4 and IPv6 route tables (GetIpForwardTable2, CreateIpForwardEntry2,
// DeleteIpForwardEntry2 on Windows; rtnetlink on Linux). Tests fake it.
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "helper/tunnel/decisions/net_interfaces.h"

namespace vexa::helper::tunnel {

inline constexpr uint32_t kRouteProtocolNetMgmt = 3;  // MIB_IPPROTO_NETMGMT

// One row of a route table, addresses in text form.
struct RouteRow {
  uint64_t luid = 0;
  uint32_t ifIndex = 0;
  std::string destination;  // network address: "0.0.0.0", "::"
  int prefix_length = 0;
  std::string next_hop;  // "0.0.0.0" / "::" for on-link; empty when not a socket address
  uint32_t metric = 0;   // the route's own metric (Linux: priority)
  uint32_t protocol = kRouteProtocolNetMgmt;
};

class RouteTable {
 public:
  virtual ~RouteTable() = default;
  // All rows of the family's table, in table order.
  virtual vexa::Result<std::vector<RouteRow>> List(Family family) = 0;
  // Creates the route; 183 = already exists.
  virtual vexa::Status Add(const RouteRow& row) = 0;
  // Deletes the route described by a row read from List(); 1168 = not found.
  virtual vexa::Status Delete(const RouteRow& row) = 0;
};

}  // namespace vexa::helper::tunnel
