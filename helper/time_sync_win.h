#pragma once
// The Windows effects of the clock synchronisation.
#include <cstdint>

#include "helper/time_sync.h"

namespace helper {

// The record SetLocalTime takes (the layout of SYSTEMTIME).
struct winSystemTime {
  uint16_t Year, Month, DayOfWeek, Day, Hour, Minute, Second, Milliseconds;
};

// Calendar fields in the machine's time zone of whole seconds since 1970 (also before).
LocalTime localTimeOf(int64_t unixSeconds);

// Sets the machine's clock through SetLocalTime of kernel32.dll (bound by name on first
// use). Its result is not checked: without the right to change the clock nothing happens.
void setWindowsSystemTime(const LocalTime& time);

// The system's effects, fetching from `hostPort`.
TimeSyncEffects systemTimeSyncEffects(const std::string& hostPort);

}  // namespace helper
