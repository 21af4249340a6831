#pragma once
// Pins a socket's traffic to one network interface, so that the engine's own packets
// (lookups sent to the local network's resolvers) leave through the physical interface
// even while the tunnel carries the default routes. Linux: SO_BINDTOIFINDEX. Windows:
// IP_UNICAST_IF (IPv4, the index in network byte order) or IPV6_UNICAST_IF (IPv6).
// Call after the socket is opened and before it sends or connects.
#include <cstdint>

#include "common/error.h"

namespace vexatun {

#ifdef _WIN32
using NativeSocket = uintptr_t;
#else
using NativeSocket = int;
#endif

vexa::Status BindSocketToInterface(NativeSocket socket, bool v6, uint32_t interface_index);

}  // namespace vexatun
