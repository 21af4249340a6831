// The IP Helper bindings under Wine: listing, interface rows, LUIDs and the route table,
// checked against the same calls made through the system headers' own declarations.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <gtest/gtest.h>

#include "helper/tunnel/decisions/default_routes.h"
#include "helper/tunnel/iphelper/tunnel_driver_win.h"
#include "helper/tunnel/iphelper/win_net.h"

namespace {

using namespace vexa::helper::tunnel;

// Every listed adapter with a nonzero index must match its interface row, its LUID and its lookup
// by name. The list as a whole must include the loopback address.
TEST(WinBindings, ListsAdaptersConsistentlyWithRowsAndLuids) {
  auto ifaces = MakeWindowsNetInterfaces();
  auto list = ifaces->List();
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_FALSE(list->empty());
  bool saw_loopback = false;
  for (const auto& n : *list) {
    for (const auto& a : n.addresses) saw_loopback |= a.ip == "127.0.0.1";
    // Entries with index 0 are skipped, and no row, LUID or name lookup is made for them.
    if (n.index == 0) continue;
    auto row = ifaces->GetIfEntry(n.index);
    ASSERT_TRUE(row) << n.alias << ": " << row.error().message;
    EXPECT_EQ(row->alias, n.alias);
    auto luid = ifaces->IndexToLuid(n.index);
    ASSERT_TRUE(luid) << luid.error().message;
    EXPECT_EQ(*luid, n.luid) << n.alias;
    auto by_name = ifaces->LookupByName(n.alias);
    ASSERT_TRUE(by_name);
    EXPECT_EQ(by_name->index, n.index);
  }
  EXPECT_TRUE(saw_loopback);
  auto missing = ifaces->LookupByName("no adapter has this name");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no such network interface");
  // An index with no interface must fail rather than return a row.
  EXPECT_FALSE(ifaces->GetIfEntry(0x7fffff00));
}

// Decodes each family's route table through the bindings and compares it row by row, in the same
// order, with the system's own structures.
TEST(WinBindings, RouteTableDecodesLikeTheSystemHeaders) {
  auto routes = MakeWindowsRouteTable();
  for (auto [family, af] : {std::pair{Family::kIPv4, AF_INET}, std::pair{Family::kIPv6, AF_INET6}}) {
    auto ours = routes->List(family);
    ASSERT_TRUE(ours) << ours.error().message;
    PMIB_IPFORWARD_TABLE2 table = nullptr;
    // The test fetches its own copy of the table. The counts match only if no route changes
    // between the two calls.
    ASSERT_EQ(GetIpForwardTable2(static_cast<ADDRESS_FAMILY>(af), &table), static_cast<DWORD>(NO_ERROR));
    ASSERT_EQ(ours->size(), table->NumEntries);
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      const MIB_IPFORWARD_ROW2& sys = table->Table[i];
      const RouteRow& row = (*ours)[i];
      EXPECT_EQ(row.ifIndex, sys.InterfaceIndex);
      EXPECT_EQ(row.luid, sys.InterfaceLuid.Value);
      EXPECT_EQ(row.prefix_length, sys.DestinationPrefix.PrefixLength);
      EXPECT_EQ(row.metric, sys.Metric);
      EXPECT_EQ(row.protocol, static_cast<uint32_t>(sys.Protocol));
      // A destination's text contains a colon exactly when the family is IPv6.
      EXPECT_EQ(row.destination.find(':') != std::string::npos, af == AF_INET6) << row.destination;
      // Only IPv4 next hops are compared, as text formatted by inet_ntop.
      if (sys.NextHop.si_family == AF_INET) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &sys.NextHop.Ipv4.sin_addr, text, sizeof text);
        EXPECT_EQ(row.next_hop, text);
      }
    }
    // FreeMibTable releases the table that GetIpForwardTable2 allocated.
    FreeMibTable(table);
  }
}

TEST(WinBindings, DefaultRoutesListThroughTheBindings) {
  auto ifaces = MakeWindowsNetInterfaces();
  auto routes = MakeWindowsRouteTable();
  vexa::helper::SteadyClock clock;
  // The context is built from the real interface and route bindings with default settings.
  TunnelContext ctx(*ifaces, *routes, TunnelSettings{}, nullptr, clock);
  auto list = winGetDefaultRoutes(ctx);
  ASSERT_TRUE(list) << list.error().message;
  for (const auto& r : *list) {
    // Each default route's gateway must parse as an address. When the route names an interface,
    // its device name is that interface's alias.
    EXPECT_TRUE(IpAddress::Parse(r.gateway)) << r.gateway;
    if (r.ifIndex != 0) {
      EXPECT_EQ(r.dev, ifaces->GetIfEntry(r.ifIndex)->alias);
    }
  }
}

TEST(WinBindings, MissingTunnelDriverIsAnErrorNotACrash) {
  // With no tunnel driver present, both calls fail with an error instead of crashing, and the
  // error names the missing DLL.
  auto st = TunnelDriverAvailable();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("wintun.dll"), std::string::npos) << st.error().message;
  auto ifaces = MakeWindowsNetInterfaces();
  EXPECT_FALSE(ifaces->TunnelAdapterLuid("Vexa"));
}

}  // namespace
