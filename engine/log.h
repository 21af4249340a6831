#pragma once
// The engine's own log. Every line starts with "[vexatun] ". By default lines go to
// standard error; an embedding program installs a hook to route them into its own log.
// The level comes from the engine's settings: "silent", "info", "debug", or whatever
// the VEXATUN_LOG_LEVEL environment variable held (unknown texts mean "info").
#include <functional>
#include <string>
#include <string_view>

namespace vexatun {

enum class LogLevel { kSilent, kError, kInfo, kDebug };

inline constexpr const char* kLogTag = "[vexatun] ";
inline constexpr const char* kLogLevelEnv = "VEXATUN_LOG_LEVEL";

LogLevel ParseLogLevel(std::string_view text);

using LogHook = std::function<void(LogLevel level, std::string_view line)>;
// Replaces the hook (an empty hook restores standard error). Thread-safe.
void SetLogHook(LogHook hook);
void SetLogLevel(LogLevel level);
bool LogEnabled(LogLevel level);
void Log(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace vexatun
