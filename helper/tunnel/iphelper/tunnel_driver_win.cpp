/*
 * Answers the routing code's two questions about the tunnel driver through the Wintun binding,
 * calling vexa::wintun::Load on each call. A load failure is returned as an error by
 * TunnelDriverAvailable, but TunnelDriverAdapterLuid reduces it to nullopt.
 */
#include "helper/tunnel/iphelper/tunnel_driver_win.h"

#include "common/utf.h"
#include "common/win/wintun.h"

namespace vexa::helper::tunnel {

vexa::Status TunnelDriverAvailable() {
  auto api = vexa::wintun::Load();
  if (!api) return api.error();
  return vexa::Status::Ok();
}

std::optional<uint64_t> TunnelDriverAdapterLuid(const std::string& name) {
  auto api = vexa::wintun::Load();
  if (!api) return std::nullopt;
  // A name that cannot be converted to UTF-16 also gives nullopt, the same as an unknown adapter.
  auto wide = vexa::Utf8ToWide(name);
  if (!wide) return std::nullopt;
  return vexa::wintun::ExistingAdapterLuid(**api, *wide);
}

}  // namespace vexa::helper::tunnel
