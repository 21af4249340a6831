/*
 * Derives the tunnel resolver's addresses, the nftables text of the Linux DNS block, and
 * resolv.conf text, both written and parsed. A resolver address is found by stepping the host bits
 * of the tunnel's own address upward until no interface carries the result. The nft rules are
 * fixed text plus the checked interface name, the engine's socket mark and the port lists. No
 * system state is touched here.
 */
#include "helper/tunnel/decisions/tunnel_dns.h"

#include <cctype>
#include <cstdio>

#include "common/text.h"
#include "engine/platform/socket_binding.h"
#include "helper/tunnel/decisions/host_address.h"
#include "helper/tunnel/decisions/linux_ifname.h"
#include "helper/tunnel/decisions/tun_addresses.h"

namespace vexa::helper::tunnel {
namespace {

// The IPv4 resolver search uses a /24 network, matching kTunIPv4Mask.
constexpr int kTunIPv4PrefixLength = 24;

bool Assigned(const std::vector<NetInterface>& interfaces, const IpAddress& address) {
  for (const auto& iface : interfaces)
    for (const auto& a : iface.addresses)
      if (auto have = IpAddress::Parse(a.ip); have && SameHost(*have, address)) return true;
  return false;
}

// The low 64 bits of an address, all of an IPv4 one (the host part of a /24 IPv4 or
// /126 IPv6 network).
size_t LowBytesStart(const IpAddress& address) { return address.size() > 8 ? address.size() - 8 : 0; }

uint64_t Low64(const IpAddress& address) {
  uint64_t value = 0;
  for (size_t i = LowBytesStart(address); i < address.size(); ++i) value = (value << 8) | address.bytes[i];
  return value;
}

IpAddress WithLow64(IpAddress address, uint64_t value) {
  // Writes from the last byte backwards, shifting value right by 8 each step; bytes before
  // LowBytesStart stay as they were.
  for (size_t i = address.size(); i-- > LowBytesStart(address); value >>= 8) address.bytes[i] = uint8_t(value);
  return address;
}

}  // namespace

std::vector<std::string> TunnelDnsAddresses::List() const {
  std::vector<std::string> out;
  // Empty members are left out, so callers get only the addresses that were picked.
  if (!ipv4.empty()) out.push_back(ipv4);
  if (!ipv6.empty()) out.push_back(ipv6);
  return out;
}

std::string NextFreeAddressAfter(const std::string& own, int prefix_length,
                                 const std::vector<NetInterface>& interfaces) {
  auto parsed = IpAddress::Parse(own);
  if (!parsed) return "";
  const IpAddress address = parsed->Unmapped();  // a mapped address is the IPv4 one
  const bool v4 = !address.v6;
  const int host_bits = (v4 ? 32 : 128) - prefix_length;
  // Zero or one host bit leaves no address after `own`. More than 32 host bits are refused, so a
  // search never walks more than 2^32 hosts.
  if (host_bits <= 1 || host_bits > 32) return "";
  const uint64_t host_mask = (uint64_t{1} << host_bits) - 1;
  const uint64_t base = Low64(address);
  for (uint64_t host = (base & host_mask) + 1; host <= host_mask; ++host) {
    // For IPv4, host == mask is the broadcast address (for example .255); candidates ascend, so
    // none is left after it.
    if (v4 && host == host_mask) break;  // the broadcast address serves nobody
    const IpAddress candidate = WithLow64(address, (base & ~host_mask) | host);
    if (!Assigned(interfaces, candidate)) return candidate.ToString();
  }
  // Reached when `own` is the highest address of its range or every later one is assigned.
  return "";
}

TunnelDnsAddresses PickTunnelDnsAddresses(const std::string& tunIPv4, const std::string& tunIPv6,
                                          const std::vector<NetInterface>& interfaces) {
  return {NextFreeAddressAfter(tunIPv4, kTunIPv4PrefixLength, interfaces),
          NextFreeAddressAfter(tunIPv6, kTunIPv6PrefixLength, interfaces)};
}

vexa::Result<std::string> NftDnsBlockRules(std::string_view tunnel_interface) {
  // A name is accepted only when it is non-empty, at most 15 bytes, and left unchanged by
  // LinuxIfName, which means only [A-Za-z0-9_.-] bytes. Only such a name is quoted into the rule
  // text.
  if (tunnel_interface.empty() || tunnel_interface.size() > kLinuxIfNameMax ||
      LinuxIfName(tunnel_interface) != tunnel_interface)
    return vexa::Error{"dns block: unusable interface name \"" + std::string(tunnel_interface) + "\""};
  char mark[16];
  // "0x%08x" prints exactly ten characters for a 32-bit mark, which fits the 16-byte buffer.
  std::snprintf(mark, sizeof mark, "0x%08x", vexa::engine::kEngineSocketMark);
  std::string multicast;
  // The ports are joined as "5355, 5353, 137".
  for (uint16_t port : kNameMulticastPorts) multicast += (multicast.empty() ? "" : ", ") + std::to_string(port);
  const std::string name(tunnel_interface);
  std::string rules = std::string("table inet ") + kDnsBlockTable + " {\n  flags owner\n";
  rules += "  chain output {\n    type filter hook output priority 0; policy accept;\n";
  // Rules run in order and the first accept or drop decides. The tunnel's traffic is accepted
  // first. Multicast is dropped before the loopback accept, so it is dropped on loopback too.
  // Marked engine sockets are accepted for port 53 before the general drops.
  rules += "    oifname \"" + name + "\" accept\n";
  rules += "    udp dport { " + multicast + " } drop\n";
  rules += "    oifname \"lo\" accept\n";
  rules += std::string("    meta mark ") + mark + " udp dport 53 accept\n";
  rules += std::string("    meta mark ") + mark + " tcp dport 53 accept\n";
  // DNS over TLS is dropped even from marked sockets, because the mark accepts cover port 53 only.
  rules += "    udp dport 53 drop\n    tcp dport { 53, " + std::to_string(kDnsOverTlsPort) + " } drop\n  }\n}\n";
  return rules;
}

// Deleting the table removes its chain and rules in one step.
std::string NftDnsBlockRemoval() { return std::string("delete table inet ") + kDnsBlockTable + "\n"; }

std::string ResolvConfText(const std::vector<std::string>& servers) {
  // The first line is a comment, which ResolvConfNameservers skips because the line does not start
  // with "nameserver".
  std::string text = "# written by the tunnel while it is up; the previous file comes back when it goes down\n";
  for (const auto& s : servers) text += "nameserver " + s + "\n";
  return text;
}

std::vector<std::string> ResolvConfNameservers(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    // Trimming first lets indented lines count.
    std::string_view line = vexa::text::TrimSpace(text.substr(0, eol));
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    // rfind with position 0 is a starts-with test.
    if (line.rfind("nameserver", 0) != 0) continue;
    line.remove_prefix(std::string_view("nameserver").size());
    if (line.empty() || !std::isspace(static_cast<unsigned char>(line.front()))) continue;
    line = vexa::text::TrimSpace(line);
    const size_t end = line.find_first_of(" \t#;");
    if (end != std::string_view::npos) line = line.substr(0, end);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

}  // namespace vexa::helper::tunnel
