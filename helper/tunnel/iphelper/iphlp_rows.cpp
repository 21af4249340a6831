#include "helper/tunnel/iphelper/iphlp_rows.h"

#include <cstring>

namespace vexa::helper::tunnel {

namespace {

// The address exactly as the socket address holds it: AF_INET6 stays IPv6.
void SetWireSockaddr(sockaddrInet& target, const IpAddress& address) {
  if (!address.v6) {
    target.ipv4.family = kAfInet;
    std::memcpy(target.ipv4.addr, address.bytes.data(), 4);
  } else {
    target.ipv6.family = kAfInet6;
    std::memcpy(target.ipv6.addr, address.bytes.data(), 16);
  }
}

}  // namespace

void winSetSockaddr(sockaddrInet& target, const IpAddress& address) { SetWireSockaddr(target, address.Unmapped()); }

std::optional<IpAddress> SockaddrAddress(const sockaddrInet& s) {
  if (s.family == kAfInet) return IpAddress::V4(s.ipv4.addr);
  if (s.family == kAfInet6) return IpAddress::V6(s.ipv6.addr);
  return std::nullopt;
}

std::optional<IpAddress> RawSockaddrAddress(const void* sockaddr, int length) {
  if (sockaddr == nullptr || length < 2) return std::nullopt;
  sockaddrInet s{};
  std::memcpy(&s, sockaddr, static_cast<size_t>(length) < sizeof s ? static_cast<size_t>(length) : sizeof s);
  if ((s.family == kAfInet && length >= 16) || (s.family == kAfInet6 && length >= 28)) {
    if (auto address = SockaddrAddress(s)) return address->Unmapped();
  }
  return std::nullopt;
}

RouteRow DecodeForwardRow(const mibIpForwardRow2& row) {
  RouteRow out;
  out.luid = row.InterfaceLuid;
  out.ifIndex = row.InterfaceIndex;
  // An IPv6-family prefix stays IPv6 text even when it is IPv4-mapped ("::ffff:a.b.c.d");
  // a next hop is a host, read as IPv4 when mapped.
  if (auto dest = SockaddrAddress(row.DestinationPrefix.Prefix)) out.destination = dest->ToString();
  out.prefix_length = row.DestinationPrefix.PrefixLength;
  if (auto hop = SockaddrAddress(row.NextHop)) out.next_hop = hop->Unmapped().ToString();
  out.metric = row.Metric;
  out.protocol = row.Protocol;
  return out;
}

void EncodeForwardRow(const RouteRow& row, mibIpForwardRow2& out) {
  if (row.luid != 0) out.InterfaceLuid = row.luid;
  if (row.ifIndex > 0) out.InterfaceIndex = row.ifIndex;
  // A mapped IPv6 prefix stays IPv6.
  if (auto dest = IpAddress::Parse(row.destination)) SetWireSockaddr(out.DestinationPrefix.Prefix, *dest);
  out.DestinationPrefix.PrefixLength = static_cast<uint8_t>(row.prefix_length);
  if (auto hop = IpAddress::Parse(row.next_hop)) winSetSockaddr(out.NextHop, *hop);
  out.Metric = row.metric;
  out.Protocol = row.protocol;
}

}  // namespace vexa::helper::tunnel
