/*
 * Provides the Windows effects for the synchronisation: conversion of seconds to local calendar
 * fields, fetching off the tunnel, sleeping and printing to standard output.
 * WindowsTimeSyncEffects bundles these with the caller's clock setter. StartTimeSync runs
 * RunTimeSync on its own detached thread, so the caller returns at once.
 */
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

std::optional<LocalTime> LocalTimeOf(int64_t unix_seconds) {
  // FILETIME counts from 1601 and must stay positive: reject what would overflow or
  // fall before it rather than wrap around to a wrong date.
  constexpr int64_t kMax = (std::numeric_limits<int64_t>::max() - kEpochDifference) / kTicksPerSecond;
  constexpr int64_t kMin = -(kEpochDifference / kTicksPerSecond);
  if (unix_seconds > kMax || unix_seconds < kMin) return std::nullopt;
  // unix_seconds 0 gives ticks equal to kEpochDifference. The FILETIME then takes the low and high
  // 32 bits of that count.
  const int64_t ticks = unix_seconds * kTicksPerSecond + kEpochDifference;
  FILETIME utc{static_cast<DWORD>(ticks & 0xffffffff), static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32)};
  SYSTEMTIME utc_fields{}, local{};
  if (!FileTimeToSystemTime(&utc, &utc_fields) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc_fields, &local)) {
    return std::nullopt;
  }
  return LocalTime{local.wYear,   local.wMonth,  local.wDay,         local.wHour,
                   local.wMinute, local.wSecond, local.wMilliseconds};
}

TimeSyncEffects WindowsTimeSyncEffects(const std::string& host_port,
                                       std::function<void(const LocalTime&)> set_local_time, HttpScheme scheme,
                                       DirectPathGate& gate) {
  TimeSyncEffects effects;
  // host_port and scheme are copied into the closure, but gate is held by reference. The gate must
  // therefore outlive every use of these effects, including on the detached thread.
  effects.fetch = [host_port, scheme, &gate] {
    return FetchOffTheTunnel(gate, [&] { return HttpGet(host_port, kTimeEndpointPath, kTimeRequestTimeout, scheme); });
  };
  effects.sleep = [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); };
  effects.to_local = LocalTimeOf;
  effects.set_local_time = std::move(set_local_time);
  effects.print = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  effects.silent = LogIsSilent;
  return effects;
}

void StartTimeSync(TimeSyncEffects effects) {
  // The effects are moved into the thread, which owns them until RunTimeSync finishes. Its boolean
  // result is dropped, and the outcome is only printed.
  std::thread([effects = std::move(effects)] {
    vexa::NameCurrentThread("time-sync");
    RunTimeSync(effects);
  }).detach();
}

}  // namespace vexa::helper
