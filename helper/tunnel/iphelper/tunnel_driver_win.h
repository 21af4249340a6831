#pragma once
// What the routing code asks of the tunnel driver: whether it can be used, and the LUID
// of an adapter by name. Both go through the one Wintun binding (common/win/wintun.h).
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"

namespace vexa::helper::tunnel {

// The driver's LUID for the adapter called `name`; nullopt when the library is missing,
// no adapter has that name, or its LUID is 0.
std::optional<uint64_t> TunnelDriverAdapterLuid(const std::string& name);

// Whether wintun.dll and its functions could be bound (the error otherwise).
vexa::Status TunnelDriverAvailable();

}  // namespace vexa::helper::tunnel
