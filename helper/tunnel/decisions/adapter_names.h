#pragma once
// The names the service gives its tunnel adapter ("Vexa", "Vexa 2" to "Vexa 8"); the
// rule is shared with the host (common/tun_adapter_names.h).
#include "common/tun_adapter_names.h"

namespace vexa::helper::tunnel {

inline constexpr int kTunDeviceNameAttempts = vexa::kTunDeviceNameAttempts;

// The name for `attempt`, counted from 0: "Vexa", "Vexa 2", ..., "Vexa 8".
inline std::string TunDeviceNameForAttempt(std::string_view base, int attempt) {
  return vexa::TunDeviceNameForAttempt(base, attempt);
}

// Exactly one of the adapter's names (case-sensitive; an empty base names nothing).
inline bool IsTunDeviceName(std::string_view name, std::string_view base) { return vexa::IsTunDeviceName(name, base); }

}  // namespace vexa::helper::tunnel
