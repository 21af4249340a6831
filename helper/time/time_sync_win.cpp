#include "helper/time/time_sync_win.h"

#include <windows.h>

#include <cstdio>
#include <limits>
#include <thread>

#include "common/thread_name.h"
#include "helper/time/http_get_win.h"
#include "helper/logging/logging.h"

namespace vexa::helper {
namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01, and per second.
constexpr int64_t kEpochDifference = 116444736000000000LL;
constexpr int64_t kTicksPerSecond = 10000000LL;

}  // namespace

std::optional<LocalTime> localTimeOf(int64_t unixSeconds) {
  // FILETIME counts from 1601 and must stay positive: reject what would overflow or
  // fall before it rather than wrap around to a wrong date.
  constexpr int64_t kMax = (std::numeric_limits<int64_t>::max() - kEpochDifference) / kTicksPerSecond;
  constexpr int64_t kMin = -(kEpochDifference / kTicksPerSecond);
  if (unixSeconds > kMax || unixSeconds < kMin) return std::nullopt;
  const int64_t ticks = unixSeconds * kTicksPerSecond + kEpochDifference;
  FILETIME utc{static_cast<DWORD>(ticks & 0xffffffff), static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32)};
  SYSTEMTIME utcFields{}, local{};
  if (!FileTimeToSystemTime(&utc, &utcFields) || !SystemTimeToTzSpecificLocalTime(nullptr, &utcFields, &local)) {
    return std::nullopt;
  }
  return LocalTime{local.wYear,   local.wMonth,  local.wDay,         local.wHour,
                   local.wMinute, local.wSecond, local.wMilliseconds};
}

TimeSyncEffects windowsTimeSyncEffects(const std::string& hostPort, std::function<void(const LocalTime&)> setLocalTime,
                                       HttpScheme scheme, DirectPathGate& gate) {
  TimeSyncEffects effects;
  effects.fetch = [hostPort, scheme, &gate] {
    return fetchOffTheTunnel(gate, [&] { return httpGet(hostPort, kTimeEndpointPath, kTimeRequestTimeout, scheme); });
  };
  effects.sleep = [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); };
  effects.toLocal = localTimeOf;
  effects.setLocalTime = std::move(setLocalTime);
  effects.print = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  effects.silent = LogIsSilent;
  return effects;
}

void startTimeSync(TimeSyncEffects effects) {
  std::thread([effects = std::move(effects)] {
    vexa::NameCurrentThread("time-sync");
    runTimeSync(effects);
  }).detach();
}

}  // namespace vexa::helper
