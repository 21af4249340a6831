#pragma once
// Sets the clock from the HTTP time endpoint at each service start, in the background:
// up to five GET requests of "/gw/mtop.common.getTimestamp/" (each bounded by 5 s as a
// whole), pauses of 2, 4, 6 and 8 s before attempts 2 to 5, the local time set from the
// first reply that carries a readable "t". The outcome goes to standard output unless
// the log level is "silent".
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace helper {

inline constexpr const char* kTimeEndpointPath = "/gw/mtop.common.getTimestamp/";
inline constexpr std::chrono::seconds kTimeRequestTimeout{5};
inline constexpr int kTimeSyncAttempts = 5;

// Local calendar fields of a point in time.
struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
};

// The effects of one synchronisation, replaced by fakes in tests.
struct TimeSyncEffects {
  std::function<vexa::Result<std::string>()> fetch;           // one GET; the whole body
  std::function<void(std::chrono::seconds)> sleep;            // pause between attempts
  std::function<LocalTime(int64_t unixSeconds)> toLocal;      // calendar in the local zone
  std::function<void(const LocalTime&)> setLocalTime;         // sets the machine's clock
  std::function<void(std::string_view)> print;                // standard output
  std::function<bool()> silent;                               // log level "silent"?
};

// Runs the attempts on the calling thread. Returns true when the clock was set.
bool runTimeSync(const TimeSyncEffects& effects);

// Starts runTimeSync with the system's effects on a background thread and returns.
void syncSystemTime();

}  // namespace helper
