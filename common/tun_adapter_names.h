#pragma once
// The names the service gives its tunnel adapter: the base name (the service's
// `WindowsTunDeviceName`, "Vexa") on the first attempt, then "<base> 2" to "<base> 8".
// The service creates adapters under these names and recognises its own network
// profiles by them; the host skips these adapters when it looks for the physical
// network. All of them take the names from here.
#include <string>
#include <string_view>

namespace vexa {

inline constexpr int kTunDeviceNameAttempts = 8;

// The name for `attempt`, counted from 0: "Vexa", "Vexa 2", ..., "Vexa 8".
inline std::string TunDeviceNameForAttempt(std::string_view base, int attempt) {
  std::string name(base);
  if (attempt > 0) name += " " + std::to_string(attempt + 1);
  return name;
}

// Exactly one of the adapter's names (case-sensitive; an empty base names nothing).
inline bool IsTunDeviceName(std::string_view name, std::string_view base) {
  if (base.empty()) return false;
  for (int attempt = 0; attempt < kTunDeviceNameAttempts; ++attempt)
    if (name == TunDeviceNameForAttempt(base, attempt)) return true;
  return false;
}

}  // namespace vexa
