#pragma once
// Where a DNS question is answered: pure decisions over the question's name and type.
//
//   kLocal      names of the local network, which only its own resolvers know: names of
//               a single label ("printer", "wpad"), names under .local, .lan, .home.arpa
//               (RFC 8375) and .localhost, and reverse lookups inside private ranges
//               (10/8, 172.16/12, 192.168/16, 127/8, 169.254/16, fc00::/7, fe80::/10,
//               ::1). Any query type.
//   kMapped     A and AAAA (class IN) for any other name that is a host name: answered
//               from the mapping range, the name travelling to the proxy later.
//   kMappedPtr  PTR for an address inside the mapping range: answered from the mapping
//               (before the local rule: the IPv6 mapping range is itself unique-local).
//   kUpstream   everything else (other types, names that are no host names): relayed
//               to the upstream resolver through the proxy.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/header/ip_address.h"

namespace vexa::engine::dns {

enum class Route { kLocal, kMapped, kMappedPtr, kUpstream };

// `in_mapping_range` tells whether an address belongs to the mapping range.
Route RouteQuestion(std::string_view name, uint16_t type, uint16_t klass, bool (*in_mapping_range)(const IpAddress&));

// Lower-case, without a trailing dot: the form names are compared and mapped in.
std::string Canonical(std::string_view name);

// True for a name that stays on the local network (see kLocal above).
bool StaysLocal(std::string_view canonical_name);

// A name made of letters, digits, hyphens and underscores between dots: what a SOCKS5
// request may carry as a host name (at most 255 bytes).
bool IsHostName(std::string_view canonical_name);

// The address prefix a reverse-lookup name stands for: "4.3.2.1.in-addr.arpa" gives
// 1.2.3.4/32, "168.192.in-addr.arpa" 192.168.0.0/16, nibble names under ip6.arpa
// likewise; nullopt for any other name.
struct ReversePrefix {
  IpAddress address;
  int bits = 0;
};
std::optional<ReversePrefix> ParseReverseName(std::string_view canonical_name);

// The reverse-lookup name of an address ("4.3.2.1.in-addr.arpa", nibbles for IPv6).
std::string ReverseName(const IpAddress& address);

}  // namespace vexa::engine::dns
