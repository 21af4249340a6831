#pragma once
// Addresses as the tunnel's decisions hold and compare them: the engine's address type,
// with one rule of the tunnel's own. Interface and route rows may list an IPv4 address in
// its IPv4-mapped IPv6 form ("::ffff:10.1.2.3"), and an address may be configured either
// way; wherever the tunnel asks whether two addresses name one host, they are compared by
// SameHost, never by ==, which tells the wire forms apart.
#include "engine/header/ip_address.h"
#include "engine/header/ip_prefix.h"

namespace vexa::helper::tunnel {

using vexa::engine::IpAddress;
using vexa::engine::IpPrefix;
using vexa::engine::ParseCidr;

// True when `a` and `b` name the same host: equal once IPv4-mapped addresses are read as
// the IPv4 addresses they carry.
inline bool SameHost(const IpAddress& a, const IpAddress& b) { return a.Unmapped() == b.Unmapped(); }

}  // namespace vexa::helper::tunnel
