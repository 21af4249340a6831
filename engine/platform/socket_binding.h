#pragma once
// Pins a socket's traffic to one network interface, so that the engine's own packets
// (lookups sent to the local network's resolvers) leave through the physical interface
// even while the tunnel carries the default routes. Linux: SO_BINDTOIFINDEX. Windows:
// IP_UNICAST_IF (IPv4, the index in network byte order) or IPV6_UNICAST_IF (IPv6).
// On Linux the socket is also marked with kEngineSocketMark (SO_MARK), by which the
// service's port-53 block in tunnel mode recognises the engine's own questions.
// Call after the socket is opened and before it sends or connects.
#include <cstdint>

#include "common/error.h"

namespace vexa::engine {

#ifdef _WIN32
using NativeSocket = uintptr_t;
#else
using NativeSocket = int;
#endif

inline constexpr uint32_t kEngineSocketMark = 0x56455841;  // "VEXA"

vexa::Status BindSocketToInterface(NativeSocket socket, bool v6, uint32_t interface_index);

}  // namespace vexa::engine
