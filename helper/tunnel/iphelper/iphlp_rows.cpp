#include "helper/tunnel/iphelper/iphlp_rows.h"

#include <cstring>

namespace vexa::helper::tunnel {

void winSetSockaddr(sockaddrInet& target, const IpAddress& address) {
  if (address.IsV4()) {
    target.ipv4.family = kAfInet;
    auto b = address.V4();
    std::memcpy(target.ipv4.addr, b.data(), 4);
  } else {
    target.ipv6.family = kAfInet6;
    std::memcpy(target.ipv6.addr, address.Bytes().data(), 16);
  }
}

std::optional<IpAddress> SockaddrAddress(const sockaddrInet& s) {
  if (s.family == kAfInet) return IpAddress::FromV4({s.ipv4.addr[0], s.ipv4.addr[1], s.ipv4.addr[2], s.ipv4.addr[3]});
  if (s.family == kAfInet6) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), s.ipv6.addr, 16);
    return IpAddress::FromV6(b);
  }
  return std::nullopt;
}

std::optional<IpAddress> RawSockaddrAddress(const void* sockaddr, int length) {
  if (sockaddr == nullptr || length < 2) return std::nullopt;
  sockaddrInet s{};
  std::memcpy(&s, sockaddr, static_cast<size_t>(length) < sizeof s ? static_cast<size_t>(length) : sizeof s);
  if (s.family == kAfInet && length >= 16) return SockaddrAddress(s);
  if (s.family == kAfInet6 && length >= 28) return SockaddrAddress(s);
  return std::nullopt;
}

RouteRow DecodeForwardRow(const mibIpForwardRow2& row) {
  RouteRow out;
  out.luid = row.InterfaceLuid;
  out.ifIndex = row.InterfaceIndex;
  if (auto dest = SockaddrAddress(row.DestinationPrefix.Prefix)) {
    // An IPv6-family prefix stays IPv6 text even when it looks IPv4-mapped.
    out.destination = row.DestinationPrefix.Prefix.family == kAfInet6 && dest->IsV4() ? "::ffff:" + dest->ToString()
                                                                                      : dest->ToString();
  }
  out.prefixLength = row.DestinationPrefix.PrefixLength;
  if (auto hop = SockaddrAddress(row.NextHop)) out.nextHop = hop->ToString();
  out.metric = row.Metric;
  out.protocol = row.Protocol;
  return out;
}

void EncodeForwardRow(const RouteRow& row, mibIpForwardRow2& out) {
  if (row.luid != 0) out.InterfaceLuid = row.luid;
  if (row.ifIndex > 0) out.InterfaceIndex = row.ifIndex;
  if (auto dest = IpAddress::Parse(row.destination)) {
    if (row.destination.find(':') != std::string::npos && dest->IsV4()) {
      out.DestinationPrefix.Prefix.ipv6.family = kAfInet6;  // keep a mapped IPv6 prefix IPv6
      std::memcpy(out.DestinationPrefix.Prefix.ipv6.addr, dest->Bytes().data(), 16);
    } else {
      winSetSockaddr(out.DestinationPrefix.Prefix, *dest);
    }
  }
  out.DestinationPrefix.PrefixLength = static_cast<uint8_t>(row.prefixLength);
  if (auto hop = IpAddress::Parse(row.nextHop)) winSetSockaddr(out.NextHop, *hop);
  out.Metric = row.metric;
  out.Protocol = row.protocol;
}

}  // namespace vexa::helper::tunnel
