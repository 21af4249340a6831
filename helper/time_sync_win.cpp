/*
 * Binds the synchronisation to Windows: FILETIME-based conversion to local fields, a SetLocalTime
 * call through a by-name binding, and HTTP fetching of the configured time host. syncSystemTime
 * starts a detached thread that runs runTimeSync with these effects and returns immediately.
 */
#include "helper/time_sync_win.h"

#include <windows.h>

#include <cstdio>
#include <thread>

#include "helper/buildconfig/buildconfig.h"
#include "helper/http_get_win.h"
#include "helper/logging.h"
#include "helper/platform/system_library.h"

namespace helper {
namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDifference = 116444736000000000LL;

platform::SystemFunction<decltype(SetLocalTime)> g_setLocalTime(L"kernel32.dll", "SetLocalTime");

}  // namespace

LocalTime localTimeOf(int64_t unixSeconds) {
  const int64_t ticks = unixSeconds * 10000000LL + kEpochDifference;
  FILETIME utc{static_cast<DWORD>(ticks & 0xffffffff), static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32)};
  SYSTEMTIME utcFields{}, local{};
  // The result is all-zero fields when the tick count is negative or a conversion fails. The ticks
  // check short-circuits before FileTimeToSystemTime is called.
  if (ticks < 0 || !FileTimeToSystemTime(&utc, &utcFields) ||
      !SystemTimeToTzSpecificLocalTime(nullptr, &utcFields, &local)) {
    return {};
  }
  return {local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond, local.wMilliseconds};
}

void setWindowsSystemTime(const LocalTime& t) {
  winSystemTime record{static_cast<uint16_t>(t.year), static_cast<uint16_t>(t.month), 0,
                       static_cast<uint16_t>(t.day),  static_cast<uint16_t>(t.hour),  static_cast<uint16_t>(t.minute),
                       static_cast<uint16_t>(t.second), static_cast<uint16_t>(t.millisecond)};
  // DayOfWeek is left 0, and the size check lets the record be read as a SYSTEMTIME. When the
  // binding cannot be obtained, the call is skipped without notice.
  static_assert(sizeof(winSystemTime) == sizeof(SYSTEMTIME));
  if (auto fn = g_setLocalTime.Get(); fn.ok()) (*fn)(reinterpret_cast<const SYSTEMTIME*>(&record));
}

TimeSyncEffects systemTimeSyncEffects(const std::string& hostPort) {
  TimeSyncEffects effects;
  effects.fetch = [hostPort] { return httpGet(hostPort, kTimeEndpointPath, kTimeRequestTimeout); };
  effects.sleep = [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); };
  effects.toLocal = localTimeOf;
  effects.setLocalTime = setWindowsSystemTime;
  effects.print = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  effects.silent = logIsSilent;
  return effects;
}

void syncSystemTime() {
  // The effects are built once, from the build's configured host, before the thread starts.
  std::thread([effects = systemTimeSyncEffects(buildconfig::TimeEndpointHost)] { runTimeSync(effects); }).detach();
}

}  // namespace helper
