// Linux-real interfaces and addresses over rtnetlink, in the calling thread's network
// namespace. How the Windows notions map here:
//   LUID                 the ifindex (Linux has no LUID)
//   description          the link kind (IFLA_INFO_KIND: "tun", "veth", ...), so every TUN
//                        device counts as a tunnel adapter, as Wintun adapters do
//   tunnel driver open   a link of kind "tun" named LinuxIfName(name)
//   OperStatus up        IFF_UP and IFF_RUNNING; MediaConnectState from IFLA_CARRIER
//   interface metric     none on Linux: only the MTU is set (link MTU for IPv4, the
//                        per-interface IPv6 MTU sysctl for IPv6)
#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>

#include <cerrno>
#include <fstream>
#include <map>

#include "helper/tunnel/decisions/host_address.h"
#include "helper/tunnel/decisions/linux_ifname.h"
#include "helper/tunnel/netlink/linux_net.h"
#include "helper/tunnel/decisions/net_errors.h"
#include "helper/tunnel/netlink/netlink_linux.h"

namespace vexa::helper::tunnel {

namespace {

// One link as the dump reports it. carrier stays 1 when the kernel sends no IFLA_CARRIER, so
// GetIfEntry does not report such a link as disconnected.
struct Link {
  NetInterface info;
  uint32_t carrier = 1;
};

// Dumps every link (AF_UNSPEC) and makes one Link per RTM_NEWLINK answer. The ifindex doubles as
// LUID, the name becomes alias, and the kind from the nested IFLA_LINKINFO becomes description.
// description stays empty when there is no IFLA_LINKINFO.
vexa::Result<std::vector<Link>> DumpLinks(NetlinkSocket& nl) {
  ifinfomsg req{};
  req.ifi_family = AF_UNSPEC;
  NetlinkRequest request(RTM_GETLINK, 0, &req, sizeof req);
  std::vector<Link> links;
  auto st = nl.Dump(request, "list interfaces", [&](const nlmsghdr& h) {
    if (h.nlmsg_type != RTM_NEWLINK) return;
    auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(&h));
    auto attrs = NetlinkAttrs::Parse(reinterpret_cast<const uint8_t*>(IFLA_RTA(ifi)), IFLA_PAYLOAD(&h));
    Link link;
    link.info.index = static_cast<uint32_t>(ifi->ifi_index);
    link.info.luid = link.info.index;
    link.info.alias = attrs.String(IFLA_IFNAME);
    // Both flags are required: a link set up without IFF_RUNNING counts as down.
    link.info.up = (ifi->ifi_flags & IFF_UP) && (ifi->ifi_flags & IFF_RUNNING);
    link.carrier = attrs.U32(IFLA_CARRIER, 1);
    if (attrs.Has(IFLA_LINKINFO)) {
      auto info = NetlinkAttrs::Parse(attrs.Data(IFLA_LINKINFO), attrs.Size(IFLA_LINKINFO));
      link.info.description = info.String(IFLA_INFO_KIND);
    }
    links.push_back(std::move(link));
  });
  if (!st) return st.error();
  return links;
}

// Raw address bytes ready for IFA_LOCAL: size 4 for AF_INET, 16 for AF_INET6.
struct Sockaddr {
  int family;
  uint8_t bytes[16];
  size_t size;
};

std::optional<Sockaddr> ToBytes(const std::string& text) {
  auto parsed = IpAddress::Parse(text);
  if (!parsed) return std::nullopt;
  const IpAddress ip = parsed->Unmapped();  // an interface address: a mapped one is IPv4
  Sockaddr s{};
  s.family = ip.v6 ? AF_INET6 : AF_INET;
  s.size = ip.size();
  std::memcpy(s.bytes, ip.bytes.data(), s.size);
  return s;
}

class LinuxNetInterfaces final : public NetInterfaces {
 public:
  // Runs two dumps on one socket. Each link collects the addresses with its ifindex, so addresses
  // whose index is missing from the link dump are dropped. The output keeps the kernel's link
  // order.
  vexa::Result<std::vector<NetInterface>> List() override {
    auto nl = NetlinkSocket::Open();
    if (!nl) return nl.error();
    auto links = DumpLinks(*nl);
    if (!links) return links.error();
    auto addresses = DumpAddresses(*nl);
    if (!addresses) return addresses.error();
    std::vector<NetInterface> out;
    for (auto& link : *links) {
      for (auto& a : *addresses)
        if (a.index == link.info.index) link.info.addresses.push_back(a.address);
      out.push_back(std::move(link.info));
    }
    return out;
  }

  // Dumps all links to find one index; a missing index gives ENODEV. The status is kIfOperStatusUp
  // or 2 from Link's up flag. The media state is 1 for a nonzero carrier, else
  // kMediaConnectStateDisconnected.
  vexa::Result<IfRow> GetIfEntry(uint32_t index) override {
    auto link = FindLink([&](const Link& l) { return l.info.index == index; });
    if (!link) return link.error();
    return IfRow{index, link->info.alias, link->info.up ? kIfOperStatusUp : 2u,
                 link->carrier ? 1u : kMediaConnectStateDisconnected};
  }

  // The alias is compared exactly, without LinuxIfName, so the caller must pass the kernel name. A
  // list failure is passed on; no match gives ENODEV.
  vexa::Result<NetInterface> LookupByName(const std::string& name) override {
    auto all = List();
    if (!all) return all.error();
    for (auto& i : *all)
      if (i.alias == name) return i;
    return vexa::Error{"no such network interface", ENODEV};
  }

  // The LUID is the ifindex itself. The dump only checks that such a link exists.
  vexa::Result<uint64_t> IndexToLuid(uint32_t index) override {
    auto link = FindLink([&](const Link& l) { return l.info.index == index; });
    if (!link) return link.error();
    return uint64_t{index};
  }

  // Looks up the kernel name of the adapter and requires kind "tun". A link of another kind with
  // that name, or index 0, gives nullopt.
  std::optional<uint64_t> TunnelAdapterLuid(const std::string& name) override {
    const std::string wanted = LinuxIfName(name);
    auto link = FindLink([&](const Link& l) { return l.info.alias == wanted && l.info.description == "tun"; });
    if (!link || link->info.index == 0) return std::nullopt;
    return uint64_t{link->info.index};
  }

  // Targets index, or luid when index is 0; both hold the ifindex here. NLM_F_EXCL makes an
  // existing address fail with EEXIST, which is reported as kErrorAlreadyExists.
  vexa::Status AddUnicastAddress(uint64_t luid, uint32_t index, const std::string& ip, int prefix_length) override {
    auto addr = ToBytes(ip);
    if (!addr) return vexa::Error{"invalid address " + ip};
    auto nl = NetlinkSocket::Open();
    if (!nl) return nl.error();
    ifaddrmsg req{};
    req.ifa_family = static_cast<uint8_t>(addr->family);
    req.ifa_prefixlen = static_cast<uint8_t>(prefix_length);
    req.ifa_index = index > 0 ? index : static_cast<uint32_t>(luid);
    // No duplicate-address detection: the address is usable at once, as a preferred one.
    req.ifa_flags = addr->family == AF_INET6 ? IFA_F_NODAD : 0;
    NetlinkRequest request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, &req, sizeof req);
    request.AddAttr(IFA_LOCAL, addr->bytes, addr->size);
    // IFA_LOCAL and IFA_ADDRESS carry the same bytes, so no separate peer is set.
    request.AddAttr(IFA_ADDRESS, addr->bytes, addr->size);
    auto st = nl->Execute(request, "add address");
    if (!st && st.error().code == EEXIST) return vexa::Error{st.error().message, kErrorAlreadyExists};
    return st;
  }

  // Looks up the live address first so the delete carries the kernel's own prefix length. SameHost
  // lets a mapped and an unmapped spelling of one host match.
  vexa::Status DeleteUnicastAddress(uint64_t luid, uint32_t index, const std::string& ip) override {
    auto addr = ToBytes(ip);
    if (!addr) return vexa::Error{"invalid address " + ip};
    const uint32_t ifindex = index > 0 ? index : static_cast<uint32_t>(luid);
    auto nl = NetlinkSocket::Open();
    if (!nl) return nl.error();
    // The kernel matches IPv6 addresses by prefix length too: take it from the system.
    auto addresses = DumpAddresses(*nl);
    if (!addresses) return addresses.error();
    const auto wanted = IpAddress::Parse(ip);
    const LinuxAddress* found = nullptr;
    for (auto& a : *addresses) {
      auto have = IpAddress::Parse(a.address.ip);
      // If the interface lists the host more than once, the last entry wins.
      if (a.index == ifindex && have && wanted && SameHost(*have, *wanted)) found = &a;
    }
    if (!found) return vexa::Error{"delete address: no such address", kErrorNotFound};
    ifaddrmsg req{};
    req.ifa_family = static_cast<uint8_t>(addr->family);
    req.ifa_prefixlen = static_cast<uint8_t>(found->address.prefix_length);
    req.ifa_index = ifindex;
    NetlinkRequest request(RTM_DELADDR, 0, &req, sizeof req);
    request.AddAttr(IFA_LOCAL, addr->bytes, addr->size);
    auto st = nl->Execute(request, "delete address");
    // All three errno values mean the address was not there, and all become kErrorNotFound.
    if (!st && (st.error().code == EADDRNOTAVAIL || st.error().code == ENOENT || st.error().code == ESRCH))
      return vexa::Error{st.error().message, kErrorNotFound};
    return st;
  }

  // luid and metric are ignored. IPv4 sets the link MTU through RTM_NEWLINK. IPv6 writes the
  // interface's sysctl under its kernel name; a sysctl file that cannot be opened is reported as
  // IPv6 not available.
  vexa::Status SetMtuMetric(uint64_t, uint32_t index, Family family, uint32_t mtu, uint32_t) override {
    if (family == Family::kIPv4) {
      auto nl = NetlinkSocket::Open();
      if (!nl) return nl.error();
      ifinfomsg req{};
      req.ifi_family = AF_UNSPEC;
      req.ifi_index = static_cast<int>(index);
      NetlinkRequest request(RTM_NEWLINK, 0, &req, sizeof req);
      request.AddU32(IFLA_MTU, mtu);
      return nl->Execute(request, "set mtu");
    }
    auto link = FindLink([&](const Link& l) { return l.info.index == index; });
    if (!link) return link.error();
    std::ofstream sysctl("/proc/sys/net/ipv6/conf/" + link->info.alias + "/mtu");
    if (!sysctl) return vexa::Error{"set ipv6 mtu: IPv6 is not available on " + link->info.alias};
    sysctl << mtu << '\n';
    // Flushing makes the write happen now, so a refusal shows in the stream state checked next.
    sysctl.flush();
    if (!sysctl) return vexa::Error{"set ipv6 mtu: write refused"};
    return vexa::Status::Ok();
  }

  std::string SystemName(const std::string& adapter_name) const override { return LinuxIfName(adapter_name); }

 private:
  // Opens a fresh socket and dumps all links on every call, then returns a copy of the first link
  // that satisfies pred. No match gives ENODEV.
  template <typename Pred>
  vexa::Result<Link> FindLink(Pred pred) {
    auto nl = NetlinkSocket::Open();
    if (!nl) return nl.error();
    auto links = DumpLinks(*nl);
    if (!links) return links.error();
    for (auto& l : *links)
      if (pred(l)) return l;
    return vexa::Error{"no such network interface", ENODEV};
  }
};

}  // namespace

std::unique_ptr<NetInterfaces> MakeLinuxNetInterfaces() { return std::make_unique<LinuxNetInterfaces>(); }

}  // namespace vexa::helper::tunnel
