#pragma once
// The one rule for log levels in the service: what the service's option and variable
// mean, and what level the tunnel engine gets. Nothing else in the service or the engine
// interprets level texts.
#include <string>
#include <string_view>

namespace vexa::helper {

// Environment variables: the service's own level, and the tunnel engine's level.
inline constexpr const char* kHelperLogLevelVar = "HELPER_LOG_LEVEL";
inline constexpr const char* kEngineLogLevelVar = "VEXATUN_LOG_LEVEL";

// Trimmed and lower-cased: "", "off", "none", "silent" -> "silent"; "info"; "debug";
// anything else -> "info".
std::string normalizeLogLevel(std::string_view level);

}  // namespace vexa::helper
