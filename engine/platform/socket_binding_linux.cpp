/*
 * Pins a socket to one interface by index and then marks it with kEngineSocketMark.
 * SO_BINDTOIFINDEX applies to IPv4 and IPv6 alike, so the family flag goes unused here.
 */
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "engine/platform/socket_binding.h"

#ifndef SO_BINDTOIFINDEX
#define SO_BINDTOIFINDEX 62  // Linux 5.0; older C libraries lack the name
#endif

namespace vexa::engine {

vexa::Status BindSocketToInterface(NativeSocket socket, bool, uint32_t interface_index) {
  int index = int(interface_index);
  // The kernel reads the index as an int.
  if (setsockopt(socket, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) != 0) {
    int e = errno;
    return vexa::Error{"bind socket to interface " + std::to_string(interface_index) + ": " + std::strerror(e),
                       uint32_t(e)};
  }
  uint32_t mark = kEngineSocketMark;
  // If the mark fails, an error comes back even though the interface binding above has already
  // taken effect.
  if (setsockopt(socket, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    int e = errno;
    return vexa::Error{std::string("mark socket: ") + std::strerror(e), uint32_t(e)};
  }
  return {};
}

}  // namespace vexa::engine
