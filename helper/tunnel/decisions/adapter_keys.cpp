/*
 * Validates interface GUID text and builds the two TCP/IP registry key paths for it.
 */
#include "helper/tunnel/decisions/adapter_keys.h"

#include <cctype>

namespace vexa::helper::tunnel {

bool IsInterfaceGuidText(std::string_view text) {
  constexpr std::string_view kShape = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
  if (text.size() != kShape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool hex = std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
    // Each 'x' in the shape needs a hex digit of either case, and every other position needs the
    // exact character. Only a 38-character text of that form passes.
    if (kShape[i] == 'x' ? !hex : text[i] != kShape[i]) return false;
  }
  return true;
}

std::string TcpipInterfaceKey(std::string_view guid) {
  return "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + std::string(guid);
}

std::string Tcpip6InterfaceKey(std::string_view guid) {
  return "SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters\\Interfaces\\" + std::string(guid);
}

}  // namespace vexa::helper::tunnel
