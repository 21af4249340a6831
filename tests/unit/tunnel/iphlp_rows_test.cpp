// The row declarations and codecs of the Windows bindings, checked byte by byte against
// the documented layout and against a route row captured from GetIpForwardTable2.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "helper/tunnel/iphelper/iphlp_rows.h"

namespace vexa::helper::tunnel::testing {
namespace {

using namespace vexa::helper::tunnel;

template <typename T>
std::vector<uint8_t> Bytes(const T& v) {
  std::vector<uint8_t> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

uint32_t U32At(const std::vector<uint8_t>& b, size_t off) {
  uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

TEST(IphlpRows, EncodesAtDocumentedOffsets) {
  RouteRow row;
  row.luid = 0x0102030405060708ull;
  row.ifIndex = 17;
  row.destination = "0.0.0.0";
  row.prefix_length = 0;
  row.next_hop = "172.31.0.1";
  row.metric = 1;
  row.protocol = 3;
  mibIpForwardRow2 r;
  std::memset(&r, 0, sizeof r);
  EncodeForwardRow(row, r);
  auto b = Bytes(r);
  EXPECT_EQ(b[0], 0x08);        // InterfaceLuid, little-endian
  EXPECT_EQ(U32At(b, 8), 17u);  // InterfaceIndex
  EXPECT_EQ(b[12], kAfInet);    // DestinationPrefix.Prefix.si_family
  EXPECT_EQ(b[40], 0);          // DestinationPrefix.PrefixLength
  EXPECT_EQ(b[44], kAfInet);    // NextHop family
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 48, b.begin() + 52), (std::vector<uint8_t>{172, 31, 0, 1}));
  EXPECT_EQ(U32At(b, 84), 1u);  // Metric
  EXPECT_EQ(U32At(b, 88), 3u);  // Protocol

  row.destination = "::";
  row.next_hop = "fdfe:dcba:9876::1";
  std::memset(&r, 0, sizeof r);
  EncodeForwardRow(row, r);
  b = Bytes(r);
  EXPECT_EQ(b[12], kAfInet6);
  EXPECT_EQ(b[44], kAfInet6);
  EXPECT_EQ(b[52], 0xfd);  // NextHop.Ipv6.sin6_addr at 44 + 8
  EXPECT_EQ(b[67], 0x01);
  auto back = DecodeForwardRow(r);
  EXPECT_EQ(back.destination, "::");
  EXPECT_EQ(back.next_hop, "fdfe:dcba:9876::1");
}

TEST(IphlpRows, MappedRowsKeepTheirTexts) {
  // A mapped destination prefix stays IPv6; a mapped next hop is an IPv4 host.
  RouteRow row;
  row.destination = "::ffff:10.0.0.0";
  row.prefix_length = 104;
  row.next_hop = "::ffff:10.0.0.1";
  mibIpForwardRow2 r;
  std::memset(&r, 0, sizeof r);
  EncodeForwardRow(row, r);
  EXPECT_EQ(r.DestinationPrefix.Prefix.family, kAfInet6);
  EXPECT_EQ(r.NextHop.family, kAfInet);
  auto back = DecodeForwardRow(r);
  EXPECT_EQ(back.destination, "::ffff:10.0.0.0");
  EXPECT_EQ(back.next_hop, "10.0.0.1");

  r.NextHop.ipv6.family = kAfInet6;  // as a row may list it
  std::memcpy(r.NextHop.ipv6.addr, IpAddress::Parse("::ffff:10.0.0.1")->bytes.data(), 16);
  EXPECT_EQ(DecodeForwardRow(r).next_hop, "10.0.0.1");
}

TEST(IphlpRows, SockaddrRules) {
  sockaddrInet s;
  std::memset(&s, 0, sizeof s);
  s.ipv6.port = 0x1234;
  winSetSockaddr(s, *IpAddress::Parse("::ffff:10.1.2.3"));  // mapped: stored as IPv4
  EXPECT_EQ(s.family, kAfInet);
  EXPECT_EQ(s.ipv4.port, 0x1234);  // port untouched
  EXPECT_EQ(SockaddrAddress(s)->ToString(), "10.1.2.3");
  s.family = 0;
  EXPECT_FALSE(SockaddrAddress(s));

  // SOCKET_ADDRESS lengths: AF_INET needs 16 bytes, AF_INET6 28.
  winSetSockaddr(s, *IpAddress::Parse("10.1.2.3"));
  EXPECT_TRUE(RawSockaddrAddress(&s, 16));
  EXPECT_FALSE(RawSockaddrAddress(&s, 15));
  winSetSockaddr(s, *IpAddress::Parse("fe80::1"));
  EXPECT_TRUE(RawSockaddrAddress(&s, 28));
  EXPECT_FALSE(RawSockaddrAddress(&s, 24));
  EXPECT_FALSE(RawSockaddrAddress(nullptr, 28));

  // An interface or resolver row holding an IPv4-mapped AF_INET6 address reads as IPv4;
  // the socket address itself stays what the row holds.
  s.family = kAfInet6;
  std::memcpy(s.ipv6.addr, IpAddress::Parse("::ffff:10.1.2.3")->bytes.data(), 16);
  EXPECT_EQ(SockaddrAddress(s)->ToString(), "::ffff:10.1.2.3");
  EXPECT_EQ(*RawSockaddrAddress(&s, 28), *IpAddress::Parse("10.1.2.3"));
}

TEST(IphlpRows, DecodesCapturedTable) {
  // A table of GetIpForwardTable2(AF_INET) captured under Wine, as hex.
  std::ifstream in(std::string(VEXA_TUNNEL_FIXTURES) + "/forward_table_ipv4.hex");
  ASSERT_TRUE(in) << "fixture missing";
  std::vector<uint8_t> raw;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream bytes(line);
    for (std::string byte; bytes >> byte;) raw.push_back(static_cast<uint8_t>(std::stoi(byte, nullptr, 16)));
  }
  ASSERT_GE(raw.size(), 8u);
  uint32_t count;
  std::memcpy(&count, raw.data(), 4);
  ASSERT_EQ(raw.size(), 8 + count * sizeof(mibIpForwardRow2));
  std::vector<RouteRow> rows;
  for (uint32_t i = 0; i < count; ++i) {
    mibIpForwardRow2 r;
    std::memcpy(&r, raw.data() + 8 + i * sizeof r, sizeof r);
    rows.push_back(DecodeForwardRow(r));
  }
  // The capture's machine: default via 192.0.2.1 on interface 4, and 192.0.2.0/24 on-link.
  auto def = std::find_if(rows.begin(), rows.end(),
                          [](auto& r) { return r.destination == "0.0.0.0" && r.prefix_length == 0; });
  ASSERT_NE(def, rows.end());
  EXPECT_EQ(def->next_hop, "192.0.2.1");
  EXPECT_EQ(def->ifIndex, 4u);
  EXPECT_EQ(def->luid, 0x0006000004000000ull);
  EXPECT_EQ(def->protocol, 3u);
  auto net = std::find_if(rows.begin(), rows.end(), [](auto& r) { return r.destination == "192.0.2.0"; });
  ASSERT_NE(net, rows.end());
  EXPECT_EQ(net->prefix_length, 24);
  EXPECT_EQ(net->next_hop, "0.0.0.0");
}

}  // namespace
}  // namespace vexa::helper::tunnel::testing
