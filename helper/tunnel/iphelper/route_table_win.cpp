// The IPv4 and IPv6 route tables through IP Helper.
#include <cstring>

#include "helper/tunnel/iphelper/iphlp_api_win.h"
#include "helper/tunnel/iphelper/win_net.h"

namespace vexa::helper::tunnel {

namespace {

class WindowsRouteTable final : public RouteTable {
 public:
  // Rows come back in the system table's order. The table is released through MibTableDeleter when
  // `table` goes out of scope, after every row has been decoded.
  vexa::Result<std::vector<RouteRow>> List(Family family) override {
    auto table = iphlp::GetIpForwardTable2(family == Family::kIPv4 ? AF_INET : AF_INET6);
    if (!table) return table.error();
    std::vector<RouteRow> rows;
    rows.reserve((*table)->NumEntries);
    for (ULONG i = 0; i < (*table)->NumEntries; ++i) rows.push_back(DecodeForwardRow((*table)->Table[i]));
    return rows;
  }

  // The row starts from InitializeIpForwardEntry's defaults. Zeroing the LUID makes
  // EncodeForwardRow leave the initialised LUID in place, and an ifIndex of 0 likewise leaves the
  // index as initialised.
  vexa::Status Add(const RouteRow& row) override {
    mibIpForwardRow2 r{};
    if (auto st = iphlp::InitializeIpForwardEntry(r); !st) return st;
    RouteRow wanted = row;
    wanted.luid = 0;  // the LUID stays as initialised; the index names the interface
    EncodeForwardRow(wanted, r);
    return iphlp::CreateIpForwardEntry2(r);
  }

  // Here the row is zeroed rather than initialised, and both the LUID and the index are copied
  // whenever they are non-zero. An absent route answers kErrorNotFound.
  vexa::Status Delete(const RouteRow& row) override {
    mibIpForwardRow2 r;
    std::memset(&r, 0, sizeof r);
    EncodeForwardRow(row, r);
    return iphlp::DeleteIpForwardEntry2(r);
  }
};

}  // namespace

std::unique_ptr<RouteTable> MakeWindowsRouteTable() { return std::make_unique<WindowsRouteTable>(); }

}  // namespace vexa::helper::tunnel
