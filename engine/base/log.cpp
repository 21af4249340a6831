/*
 * Routes formatted engine log lines through one shared level and an optional hook: Log checks the
 * level first, formats into a fixed buffer, prefixes the tag, then under the mutex hands the line
 * to the hook or to standard error.
 */
#include "engine/base/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace vexa::engine {
namespace {
std::mutex g_mu;
LogHook g_hook;
std::atomic<int> g_level{int(LogLevel::kInfo)};
}  // namespace

std::optional<LogLevel> LogLevelNamed(std::string_view name) {
  if (name == "silent") return LogLevel::kSilent;
  if (name == "error") return LogLevel::kError;
  if (name == "info") return LogLevel::kInfo;
  if (name == "debug") return LogLevel::kDebug;
  return std::nullopt;
}

void SetLogHook(LogHook hook) {
  std::lock_guard lock(g_mu);
  g_hook = std::move(hook);
}

void SetLogLevel(LogLevel level) { g_level = int(level); }

// kSilent is never enabled, although it has the lowest value.
bool LogEnabled(LogLevel level) { return level != LogLevel::kSilent && int(level) <= g_level.load(); }

void Log(LogLevel level, const char* format, ...) {
  if (!LogEnabled(level)) return;
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  // Text beyond the 1023 characters the buffer holds is cut off.
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  std::string line = std::string(kLogTag) + buf;
  std::lock_guard lock(g_mu);
  if (g_hook) {
    g_hook(level, line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }
}

}  // namespace vexa::engine
