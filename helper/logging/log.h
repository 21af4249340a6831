#pragma once
// The service's log. Lines go to the sink that configureLogging installs: standard
// error with a "YYYY/MM/DD HH:MM:SS " prefix, or nowhere at level "silent" (the default).
// Tests install a capturing sink. Thread-safe.
#include <cstdarg>
#include <functional>
#include <string>
#include <string_view>

namespace vexa::helper {

// The tag that opens every line of the tunnel and routing code ("[vexatun] ...").
inline constexpr const char* kTunnelTag = "[vexatun] ";

using LogSink = std::function<void(std::string_view line)>;

// Replaces the sink; an empty sink discards lines. Returns the previous sink.
LogSink SetLogSink(LogSink sink);

// Formats a printf-style text from a va_list (the caller owns va_start/va_end).
std::string FormatV(const char* format, va_list args);

// Writes one line (printf-style format, no trailing newline needed).
void Logf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogLine(std::string_view line);

}  // namespace vexa::helper
