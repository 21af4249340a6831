#pragma once
// What Windows keeps of a network adapter after the adapter is gone: the TCP/IP stacks'
// settings of its interface, one key per stack
// ("SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\{GUID}" and the same
// under Tcpip6). Every tunnel adapter the
// service creates (the engine's, and each probe's) leaves such a pair behind; the
// service deletes the pair of each adapter it removed. A seam in front of IP Helper and
// the registry; the Windows binding is iphelper/adapter_keys_win.cpp, and Linux keeps
// nothing of the kind.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vexa::helper::tunnel {

class AdapterKeyStore {
 public:
  virtual ~AdapterKeyStore() = default;
  // The interface GUID ("{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}") of the interface with
  // this LUID, read while the interface exists; "" when unknown. Thread-safe.
  virtual std::string InterfaceGuid(uint64_t luid) = 0;
  // Deletes both keys of the interface `guid`; keys that do not exist are no error.
  // Thread-safe.
  virtual vexa::Status DeleteInterfaceKeys(const std::string& guid) = 0;
};

// A GUID in braces, 8-4-4-4-12 hexadecimal digits: nothing else reaches a registry path.
bool IsInterfaceGuidText(std::string_view text);

// The two keys of an interface under HKEY_LOCAL_MACHINE, IPv4 stack first.
std::string TcpipInterfaceKey(std::string_view guid);
std::string Tcpip6InterfaceKey(std::string_view guid);

}  // namespace vexa::helper::tunnel
