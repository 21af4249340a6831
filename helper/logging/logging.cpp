/*
 * Holds the active log level in an atomic and installs the sink that turns lines into timestamped
 * output. configureLogging normalises the level and stores it. For "silent" it clears the sink.
 * For any other level it installs a sink that prefixes the clock's time, appends a newline and
 * passes the result to write. The parameterised form lets tests supply their own writer, clock and
 * environment; the short form binds standard error and the local clock.
 */
#include "helper/logging/logging.h"

#include <atomic>
#include <cstdio>
#include <ctime>

#include "common/text.h"
#include "helper/logging/log.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace vexa::helper {
namespace {

enum class Level { kSilent, kInfo, kDebug };
// Atomic so that LogIsSilent and activeLogLevel can read the level from any thread while
// configureLogging stores a new one.
std::atomic<Level> g_level{Level::kSilent};

// Expects normalised text; anything other than "debug" or "info" counts as silent.
Level LevelOf(std::string_view normalized) {
  if (normalized == "debug") return Level::kDebug;
  if (normalized == "info") return Level::kInfo;
  return Level::kSilent;
}

}  // namespace

std::string resolveLogLevel(std::string_view option_value, const runtime_files::Environment& env) {
  const std::string_view trimmed = vexa::text::TrimSpace(option_value);
  // A non-empty option wins over the environment, so " info " returns "info" even when
  // HELPER_LOG_LEVEL is "debug".
  if (!trimmed.empty()) return std::string(trimmed);
  return env.Get(kHelperLogLevelVar);
}

std::string activeLogLevel() {
  switch (g_level.load()) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kSilent:
      break;
  }
  return "silent";
}

bool LogIsSilent() { return g_level.load() == Level::kSilent; }

std::string FormatLogLine(const LocalDateTime& t, std::string_view line) {
  char prefix[64];
  // Each field is zero-padded to its width, so single-digit months and hours take two characters.
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  std::string out(prefix);
  out.append(line);
  return out;
}

LocalDateTime LocalNow() {
#ifdef _WIN32
  SYSTEMTIME st;
  GetLocalTime(&st);
  return {st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
#else
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills a caller-owned struct, so concurrent calls do not share localtime's static
  // buffer.
  localtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
#endif
}

void configureLogging(std::string_view level, runtime_files::Environment& env,
                      std::function<void(std::string_view)> write, std::function<LocalDateTime()> clock) {
  const std::string normalized = normalizeLogLevel(level);
  g_level.store(LevelOf(normalized));
  if (normalized == "silent") {
    SetLogSink(nullptr);
    return;
  }
  SetLogSink([write = std::move(write), clock = std::move(clock)](std::string_view line) {
    std::string text = FormatLogLine(clock(), line);
    text.push_back('\n');
    write(text);
  });
  // Only an empty engine variable is filled, so a level already set for the engine is kept. With
  // VEXATUN_LOG_LEVEL unset and level "debug", the variable becomes "debug".
  if (vexa::text::TrimSpace(env.Get(kEngineLogLevelVar)).empty()) env.Set(kEngineLogLevelVar, normalized);
}

void configureLogging(std::string_view level) {
  configureLogging(
      level, runtime_files::CurrentEnvironment(),
      [](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stderr);
        // Flushed after each line so the text reaches the stream at once.
        std::fflush(stderr);
      },
      LocalNow);
}

}  // namespace vexa::helper
