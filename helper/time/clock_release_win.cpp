// The clock step of a release build with a configured time host: the only program of
// this repository that sets the machine's real clock. CMake compiles this file only when
// a release time host is configured (VEXA_HELPER_RELEASE_TIME_ENDPOINT with
// VEXA_HELPER_PUBLIC_TIME_HOST) and links it only into the shipped vexahelper.
#include <windows.h>

#include <cstdint>

#include "helper/platform/system_library.h"
#include "helper/time/time_sync.h"
#include "helper/time/time_sync_win.h"

#ifndef VEXA_HELPER_PUBLIC_TIME_HOST
#error "the release clock step needs VEXA_HELPER_PUBLIC_TIME_HOST"
#endif

namespace vexa::helper {
namespace {

// The record SetLocalTime takes (the layout of SYSTEMTIME).
struct winSystemTime {
  uint16_t Year, Month, DayOfWeek, Day, Hour, Minute, Second, Milliseconds;
};
static_assert(sizeof(winSystemTime) == sizeof(SYSTEMTIME));

platform::SystemFunction<decltype(SetLocalTime)> g_setLocalTime(L"kernel32.dll", "SetLocalTime");

// Sets the machine's clock. Its result is not checked: without the right to change the
// clock nothing happens.
void setWindowsSystemTime(const LocalTime& t) {
  winSystemTime record{
      static_cast<uint16_t>(t.year),   static_cast<uint16_t>(t.month),      0,
      static_cast<uint16_t>(t.day),    static_cast<uint16_t>(t.hour),       static_cast<uint16_t>(t.minute),
      static_cast<uint16_t>(t.second), static_cast<uint16_t>(t.millisecond)};
  if (auto fn = g_setLocalTime.Get(); fn.ok()) (*fn)(reinterpret_cast<const SYSTEMTIME*>(&record));
}

}  // namespace

void syncSystemTime() {
  startTimeSync(windowsTimeSyncEffects(VEXA_HELPER_PUBLIC_TIME_HOST, setWindowsSystemTime, HttpScheme::kHttps));
}

}  // namespace vexa::helper
