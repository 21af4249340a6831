// Interfaces and unicast addresses through IP Helper, and the tunnel driver's adapters.
#include <cstdio>
#include <cstring>

#include "common/utf.h"
#include "helper/tunnel/iphelper/iphlp_api_win.h"
#include "helper/tunnel/decisions/net_errors.h"
#include "helper/tunnel/iphelper/tunnel_driver_win.h"
#include "helper/tunnel/iphelper/win_net.h"

namespace vexa::helper::tunnel {

namespace {

// A null pointer and text that fails UTF-8 conversion both come back as an empty string rather
// than an error.
std::string Narrow(const wchar_t* text) {
  if (text == nullptr) return {};
  return vexa::WideToUtf8(text).value_or(std::string());
}

// Registry-style braced form with uppercase hex. The 32 hex digits, 4 dashes and 2 braces make 38
// characters, plus the terminator, which fits the 40-byte buffer.
std::string GuidText(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

// The interface counts as up only when OperStatus is exactly IfOperStatusUp. Unicast entries whose
// socket address is neither a long-enough AF_INET nor AF_INET6 are skipped, and IPv4-mapped ones
// are listed as their IPv4 address.
NetInterface FromAdapter(const IP_ADAPTER_ADDRESSES& a) {
  NetInterface n;
  n.index = a.IfIndex;
  n.luid = a.Luid.Value;
  n.alias = Narrow(a.FriendlyName);
  n.description = Narrow(a.Description);
  n.guid = GuidText(a.NetworkGuid);
  n.up = a.OperStatus == IfOperStatusUp;
  for (auto* u = a.FirstUnicastAddress; u != nullptr; u = u->Next) {
    auto ip = RawSockaddrAddress(u->Address.lpSockaddr, u->Address.iSockaddrLength);
    if (!ip) continue;
    n.addresses.push_back({ip->ToString(), u->OnLinkPrefixLength});
  }
  return n;
}

// The scan stops at 257 code units, so an alias with no terminator still ends at the array's end.
// Invalid UTF-16 yields an empty name.
std::string AliasOf(const mibIfRow2& row) {
  size_t len = 0;
  while (len < 257 && row.Alias[len] != 0) ++len;
  return vexa::Utf16ToUtf8(std::u16string_view(row.Alias, len)).value_or(std::string());
}

// An initialised unicast-address row for `ip` on the interface (index only when > 0).
vexa::Result<mibUnicastIpAddressRow> UnicastRow(uint64_t luid, uint32_t index, const std::string& ip) {
  auto address = IpAddress::Parse(ip);
  if (!address) return vexa::Error{"invalid address " + ip};
  mibUnicastIpAddressRow row;
  // The row is zeroed before InitializeUnicastIpAddressEntry fills its defaults. Only the LUID,
  // the index (when non-zero) and the address are overwritten afterwards.
  std::memset(&row, 0, sizeof row);
  if (auto st = iphlp::InitializeUnicastIpAddressEntry(row); !st) return st.error();
  row.InterfaceLuid = luid;
  if (index > 0) row.InterfaceIndex = index;
  // An IPv4-mapped address is stored as AF_INET. The port, flow information and scope keep their
  // initialised values.
  winSetSockaddr(row.Address, *address);
  return row;
}

class WindowsNetInterfaces final : public NetInterfaces {
 public:
  // The adapter chain lives in the buffer owned by `list`. FromAdapter copies everything into
  // strings and vectors, so nothing returned points into the buffer once it is freed.
  vexa::Result<std::vector<NetInterface>> List() override {
    auto list = iphlp::GetAdaptersAddresses();
    if (!list) return list.error();
    std::vector<NetInterface> out;
    for (auto* a = list->First(); a != nullptr; a = a->Next) out.push_back(FromAdapter(*a));
    return out;
  }

  // The 1352-byte row goes on the heap rather than the stack. Only InterfaceIndex is set as the
  // lookup key before GetIfEntry2 fills the rest.
  vexa::Result<IfRow> GetIfEntry(uint32_t index) override {
    auto row = std::make_unique<mibIfRow2>();
    std::memset(row.get(), 0, sizeof *row);
    row->InterfaceIndex = index;
    if (auto st = iphlp::GetIfEntry2(*row); !st) return st.error();
    return IfRow{index, AliasOf(*row), row->OperStatus, row->MediaConnectState};
  }

  // Each call lists every adapter afresh. The comparison is an exact, case-sensitive match on the
  // alias, and the first adapter that matches is returned.
  vexa::Result<NetInterface> LookupByName(const std::string& name) override {
    auto all = List();
    if (!all) return all.error();
    for (auto& n : *all)
      if (n.alias == name) return n;
    return vexa::Error{"no such network interface"};
  }

  vexa::Result<uint64_t> IndexToLuid(uint32_t index) override { return iphlp::ConvertInterfaceIndexToLuid(index); }

  std::optional<uint64_t> TunnelAdapterLuid(const std::string& name) override { return TunnelDriverAdapterLuid(name); }

  // prefix_length is cut to 8 bits, so callers must pass 0 to 255. An address that already exists
  // comes back as kErrorAlreadyExists, which lets callers tell it from other failures.
  vexa::Status AddUnicastAddress(uint64_t luid, uint32_t index, const std::string& ip, int prefix_length) override {
    auto row = UnicastRow(luid, index, ip);
    if (!row) return row.error();
    row->OnLinkPrefixLength = static_cast<uint8_t>(prefix_length);
    // Both lifetimes are set to all ones, and DadState is set to preferred rather than left as
    // initialised.
    row->ValidLifetime = 0xFFFFFFFF;  // infinite
    row->PreferredLifetime = 0xFFFFFFFF;
    row->DadState = kIpDadStatePreferred;
    return iphlp::CreateUnicastIpAddressEntry(*row);
  }

  // The row is built exactly as for adding. A missing address answers kErrorNotFound.
  vexa::Status DeleteUnicastAddress(uint64_t luid, uint32_t index, const std::string& ip) override {
    auto row = UnicastRow(luid, index, ip);
    if (!row) return row.error();
    return iphlp::DeleteUnicastIpAddressEntry(*row);
  }

  // This is a read-modify-write: InitializeIpInterfaceEntry gives defaults, the family, LUID and
  // index select the interface, and GetIpInterfaceEntry loads its current settings. Only the MTU
  // and metric are then changed, so every other setting is written back as it was read.
  vexa::Status SetMtuMetric(uint64_t luid, uint32_t index, Family family, uint32_t mtu, uint32_t metric) override {
    mibIpInterfaceRow row{};
    if (auto st = iphlp::InitializeIpInterfaceEntry(row); !st) return st;
    row.Family = family == Family::kIPv4 ? kAfInet : kAfInet6;
    row.InterfaceLuid = luid;
    row.InterfaceIndex = index;
    if (auto st = iphlp::GetIpInterfaceEntry(row); !st) return st;
    row.NlMtu = mtu;
    row.Metric = metric;
    // Automatic metric is turned off so that the given metric is the one applied.
    row.UseAutomaticMetric = 0;
    // SetIpInterfaceEntry rejects an IPv4 row that carries the site prefix length it
    // was read with.
    if (family == Family::kIPv4) row.SitePrefixLength = 0;
    return iphlp::SetIpInterfaceEntry(row);
  }

  // On Windows the adapter name is also the system's name for it, so it is returned unchanged.
  std::string SystemName(const std::string& adapter_name) const override { return adapter_name; }
};

}  // namespace

std::unique_ptr<NetInterfaces> MakeWindowsNetInterfaces() { return std::make_unique<WindowsNetInterfaces>(); }

}  // namespace vexa::helper::tunnel
