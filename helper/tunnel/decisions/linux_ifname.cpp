/*
 * Maps an adapter name to a Linux interface name: each character other than ASCII letters, digits,
 * '_', '.' and '-' becomes '-', and the result is cut to kLinuxIfNameMax characters.
 */
#include "helper/tunnel/decisions/linux_ifname.h"

namespace vexa::helper::tunnel {

namespace {
bool IsIfNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}
}  // namespace

std::string LinuxIfName(std::string_view adapter_name) {
  std::string out;
  out.reserve(adapter_name.size());
  for (char c : adapter_name) out.push_back(IsIfNameChar(c) ? c : '-');
  if (out.size() > kLinuxIfNameMax) out.resize(kLinuxIfNameMax);
  return out;
}

}  // namespace vexa::helper::tunnel
