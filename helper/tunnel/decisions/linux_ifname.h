#pragma once
// Linux interface names cannot hold blanks and are at most 15 bytes, while the
// service names its adapter "Vexa", "Vexa 2", ... "Vexa 8". Every piece of code that
// runs on Linux (TUN device, address and route bindings, tests) maps an adapter name
// to its Linux interface name with this one rule:
//   every byte outside [A-Za-z0-9_.-] (the blank included) becomes '-',
//   then the result is cut to 15 bytes.
// "Vexa 2" -> "Vexa-2", "My Tunnel" -> "My-Tunnel". An empty name stays empty.
#include <string>
#include <string_view>

namespace vexa::helper::tunnel {

inline constexpr size_t kLinuxIfNameMax = 15;  // IFNAMSIZ - 1

[[nodiscard]] std::string LinuxIfName(std::string_view adapter_name);

}  // namespace vexa::helper::tunnel
