// Linux-real route tables over rtnetlink (main table, unicast routes), in the calling
// thread's network namespace. How the Windows table maps here:
//   - a route without a gateway is on-link and lists the unspecified address of its
//     family as next hop, as the Windows table does;
//   - the route metric is the kernel's priority; routes added with protocol
//     MIB_IPPROTO_NETMGMT carry RTPROT_STATIC;
//   - Linux refuses an IPv6 gateway that is an address of the route's own interface
//     (Windows accepts it, and the tunnel's ::/0 goes via the adapter's own address).
//     Such a route is installed on-link with that address as preferred source, and an
//     IPv6 on-link route with a preferred source lists that source as its next hop.
#include <sys/socket.h>
#include <linux/rtnetlink.h>

#include <cerrno>

#include "helper/tunnel/decisions/host_address.h"
#include "helper/tunnel/netlink/linux_net.h"
#include "helper/tunnel/decisions/net_errors.h"
#include "helper/tunnel/netlink/netlink_linux.h"

namespace vexa::helper::tunnel {

namespace {

struct Encoded {
  int family = AF_UNSPEC;
  uint8_t bytes[16]{};
  size_t size = 0;
};

Encoded Encode(const IpAddress& ip) {
  Encoded e;
  e.family = ip.v6 ? AF_INET6 : AF_INET;
  e.size = ip.size();
  std::memcpy(e.bytes, ip.bytes.data(), e.size);
  return e;
}

class LinuxRouteTable final : public RouteTable {
 public:
  vexa::Result<std::vector<RouteRow>> List(Family family) override {
    auto nl = NetlinkSocket::Open();
    if (!nl) return nl.error();
    rtmsg req{};
    req.rtm_family = family == Family::kIPv4 ? AF_INET : AF_INET6;
    NetlinkRequest request(RTM_GETROUTE, 0, &req, sizeof req);
    std::vector<RouteRow> rows;
    auto st = nl->Dump(request, "list routes", [&](const nlmsghdr& h) {
      if (h.nlmsg_type != RTM_NEWROUTE) return;
      auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(&h));
      auto attrs = NetlinkAttrs::Parse(reinterpret_cast<const uint8_t*>(RTM_RTA(rt)), RTM_PAYLOAD(&h));
      const uint32_t table = attrs.U32(RTA_TABLE, rt->rtm_table);
      if (table != RT_TABLE_MAIN || rt->rtm_type != RTN_UNICAST || rt->rtm_family != req.rtm_family) return;
      RouteRow row;
      const std::string unspecified = rt->rtm_family == AF_INET ? "0.0.0.0" : "::";
      row.destination =
          attrs.Has(RTA_DST) ? AddressText(rt->rtm_family, attrs.Data(RTA_DST), attrs.Size(RTA_DST)) : unspecified;
      row.prefix_length = rt->rtm_dst_len;
      if (attrs.Has(RTA_GATEWAY))
        row.next_hop = AddressText(rt->rtm_family, attrs.Data(RTA_GATEWAY), attrs.Size(RTA_GATEWAY));
      else if (rt->rtm_family == AF_INET6 && attrs.Has(RTA_PREFSRC))
        row.next_hop = AddressText(rt->rtm_family, attrs.Data(RTA_PREFSRC), attrs.Size(RTA_PREFSRC));
      else
        row.next_hop = unspecified;
      row.ifIndex = attrs.U32(RTA_OIF);
      row.luid = row.ifIndex;
      row.metric = attrs.U32(RTA_PRIORITY);
      row.protocol = rt->rtm_protocol;
      rows.push_back(std::move(row));
    });
    if (!st) return st.error();
    return rows;
  }

  vexa::Status Add(const RouteRow& row) override {
    auto st = Change(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, row, "add route");
    if (!st && st.error().code == EEXIST) return vexa::Error{st.error().message, kErrorAlreadyExists};
    return st;
  }

  vexa::Status Delete(const RouteRow& row) override {
    auto st = Change(RTM_DELROUTE, 0, row, "delete route");
    if (!st && (st.error().code == ESRCH || st.error().code == ENOENT))
      return vexa::Error{st.error().message, kErrorNotFound};
    return st;
  }

 private:
  static vexa::Status Change(uint16_t type, uint16_t flags, const RouteRow& row, const char* operation) {
    auto dest = IpAddress::Parse(row.destination);
    if (!dest) return vexa::Error{std::string(operation) + ": invalid destination " + row.destination};
    const bool v4 = !dest->v6;
    std::optional<IpAddress> hop;
    if (!row.next_hop.empty()) {
      hop = IpAddress::Parse(row.next_hop);
      if (!hop) return vexa::Error{std::string(operation) + ": invalid next hop " + row.next_hop};
      if (hop->Unmapped().IsUnspecified()) hop.reset();  // on-link
    }
    const uint32_t oif = row.ifIndex > 0 ? row.ifIndex : static_cast<uint32_t>(row.luid);
    auto nl = NetlinkSocket::Open();
    if (!nl) return nl.error();
    std::optional<IpAddress> preferred_source;
    if (hop && !v4 && oif > 0) {
      auto addresses = DumpAddresses(*nl);
      if (!addresses) return addresses.error();
      for (const auto& a : *addresses)
        if (auto have = IpAddress::Parse(a.address.ip); a.index == oif && have && SameHost(*have, *hop))
          preferred_source = hop;
      if (preferred_source) hop.reset();
    }
    rtmsg req{};
    req.rtm_family = v4 ? AF_INET : AF_INET6;
    req.rtm_dst_len = static_cast<uint8_t>(row.prefix_length);
    req.rtm_table = RT_TABLE_MAIN;
    req.rtm_protocol = row.protocol == kRouteProtocolNetMgmt ? RTPROT_STATIC : static_cast<uint8_t>(row.protocol);
    req.rtm_scope = hop ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    req.rtm_type = RTN_UNICAST;
    if (type == RTM_DELROUTE) {
      req.rtm_protocol = RTPROT_UNSPEC;  // any owner
      req.rtm_scope = RT_SCOPE_NOWHERE;  // any scope
    }
    NetlinkRequest request(type, flags, &req, sizeof req);
    auto d = Encode(*dest);
    request.AddAttr(RTA_DST, d.bytes, d.size);
    if (hop) {
      // A next hop is a host: an IPv4-mapped one serves an IPv4 route.
      const IpAddress gateway = hop->Unmapped();
      if (gateway.v6 == v4) return vexa::Error{std::string(operation) + ": next hop family differs from destination"};
      auto g = Encode(gateway);
      request.AddAttr(RTA_GATEWAY, g.bytes, g.size);
    }
    if (preferred_source) {
      auto p = Encode(*preferred_source);
      request.AddAttr(RTA_PREFSRC, p.bytes, p.size);
    }
    if (oif > 0) request.AddU32(RTA_OIF, oif);
    request.AddU32(RTA_PRIORITY, row.metric);
    return nl->Execute(request, operation);
  }
};

}  // namespace

std::unique_ptr<RouteTable> MakeLinuxRouteTable() { return std::make_unique<LinuxRouteTable>(); }

}  // namespace vexa::helper::tunnel
