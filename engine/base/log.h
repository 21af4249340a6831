#pragma once
// The engine's own log. Every line starts with "[vexatun] ". By default lines go to
// standard error; an embedding program installs a hook to route them into its own log.
// The level is the one in the engine's settings, which the embedding program has
// already decided: the engine reads no environment and knows no spellings of its own.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::engine {

enum class LogLevel { kSilent, kError, kInfo, kDebug };

inline constexpr const char* kLogTag = "[vexatun] ";

// The level of one of the names "silent", "error", "info" and "debug" (exactly those:
// callers normalise what users type before it gets here); nullopt for any other text.
std::optional<LogLevel> LogLevelNamed(std::string_view name);

using LogHook = std::function<void(LogLevel level, std::string_view line)>;
// Replaces the hook (an empty hook restores standard error). Thread-safe.
void SetLogHook(LogHook hook);
void SetLogLevel(LogLevel level);
bool LogEnabled(LogLevel level);
void Log(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace vexa::engine
