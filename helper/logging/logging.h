#pragma once
// Log levels of the service and the sink set-up behind helper/logging/log.h.
//   "silent" (the default): lines are discarded.
//   "info", "debug": lines go to standard error as "YYYY/MM/DD HH:MM:SS <line>" in local
//   time (both levels write the same lines).
#include <functional>
#include <string>
#include <string_view>

#include "helper/runtime_files/environment.h"
#include "helper/logging/log_level.h"

namespace vexa::helper {

// The option value, trimmed, when not empty; else HELPER_LOG_LEVEL unchanged.
std::string resolveLogLevel(std::string_view option_value, const runtime_files::Environment& env);

// The level set by the last configureLogging ("silent" before the first call).
std::string activeLogLevel();
bool LogIsSilent();

// "YYYY/MM/DD HH:MM:SS " + line.
struct LocalDateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
std::string FormatLogLine(const LocalDateTime& now, std::string_view line);
LocalDateTime LocalNow();

// Sets the active level and installs the matching sink; `write` receives each finished
// line with its newline. Unless the level is "silent", sets the engine's variable to the
// level when that variable, trimmed, is empty.
void configureLogging(std::string_view level, runtime_files::Environment& env,
                      std::function<void(std::string_view)> write, std::function<LocalDateTime()> clock);

// The process's form: the current environment, standard error, the local clock.
void configureLogging(std::string_view level);

}  // namespace vexa::helper
