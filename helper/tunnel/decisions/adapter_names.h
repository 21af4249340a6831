#pragma once
// The names the service gives its tunnel adapter: the base name (`WindowsTunDeviceName`)
// on the first attempt, then "<base> 2" to "<base> 8". The engine lifecycle creates
// adapters under these names and the network-profile clean-up recognises its own
// profiles by them, so both take them from here.
#include <string>
#include <string_view>

namespace helper::tunnel {

inline constexpr int kTunDeviceNameAttempts = 8;

// The name for `attempt`, counted from 0: "Vexa", "Vexa 2", ..., "Vexa 8".
inline std::string tunDeviceNameForAttempt(std::string_view base, int attempt) {
  std::string name(base);
  if (attempt > 0) name += " " + std::to_string(attempt + 1);
  return name;
}

// Exactly one of the adapter's names (case-sensitive; an empty base names nothing).
inline bool isTunDeviceName(std::string_view name, std::string_view base) {
  if (base.empty()) return false;
  for (int attempt = 0; attempt < kTunDeviceNameAttempts; ++attempt)
    if (name == tunDeviceNameForAttempt(base, attempt)) return true;
  return false;
}

}  // namespace helper::tunnel
