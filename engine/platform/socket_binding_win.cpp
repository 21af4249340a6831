#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "engine/platform/socket_binding.h"

// Both options are 31 (ws2ipdef.h); not every SDK version names them.
#ifndef IP_UNICAST_IF
#define IP_UNICAST_IF 31
#endif
#ifndef IPV6_UNICAST_IF
#define IPV6_UNICAST_IF 31
#endif

namespace vexa::engine {

vexa::Status BindSocketToInterface(NativeSocket socket, bool v6, uint32_t interface_index) {
  int r;
  if (v6) {
    DWORD index = interface_index;
    r = setsockopt(SOCKET(socket), IPPROTO_IPV6, IPV6_UNICAST_IF, reinterpret_cast<const char*>(&index), sizeof index);
  } else {
    DWORD index = htonl(interface_index);  // IPv4 takes it in network byte order
    r = setsockopt(SOCKET(socket), IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&index), sizeof index);
  }
  if (r != 0) {
    int e = WSAGetLastError();
    return vexa::Error{
        "bind socket to interface " + std::to_string(interface_index) + ": winsock error " + std::to_string(e),
        uint32_t(e)};
  }
  return {};
}

}  // namespace vexa::engine
