#pragma once
// Sets the clock from the time endpoint at each service start, in the background:
// up to five GET requests of "/gw/mtop.common.getTimestamp/" (each bounded by 5 s as a
// whole), pauses of 2, 4, 6 and 8 s before attempts 2 to 5, the local time set from the
// first reply that carries a usable "t". The outcome goes to standard output unless the
// log level is "silent".
//
// A reply is usable only when its time lies between 2020-01-01 and 2100-01-01 (UTC) and
// converts to local calendar fields: a reply far off the real time is treated as a
// failed attempt, never handed to the clock.
//
// The release build asks its host over HTTPS with the certificate checked, and never
// while the tunnel's routes are in (FetchOffTheTunnel): through the tunnel the request
// would reach the user's core, and every name would resolve into the tunnel's mapping.
//
// Which endpoint and which clock setter a program uses is fixed when it is built (see
// helper/README.md): only a release build with a configured time host sets the real
// clock; a build without one does no synchronisation at all; the test build asks a
// loopback endpoint and only logs the time it would set.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "helper/time/direct_path_gate.h"

namespace vexa::helper {

inline constexpr const char* kTimeEndpointPath = "/gw/mtop.common.getTimestamp/";
inline constexpr std::chrono::seconds kTimeRequestTimeout{5};
inline constexpr int kTimeSyncAttempts = 5;
// The accepted range of a reply's time, in seconds since 1970 UTC, both ends included:
// 2020-01-01 00:00:00 and 2100-01-01 00:00:00.
inline constexpr int64_t kEarliestAcceptedTime = 1577836800;
inline constexpr int64_t kLatestAcceptedTime = 4102444800;

// Local calendar fields of a point in time.
struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
};

// The effects of one synchronisation, replaced by fakes in tests.
struct TimeSyncEffects {
  std::function<vexa::Result<std::string>()> fetch;                        // one GET; the whole body
  std::function<void(std::chrono::seconds)> sleep;                         // pause between attempts
  std::function<std::optional<LocalTime>(int64_t unix_seconds)> to_local;  // nothing when it fails
  std::function<void(const LocalTime&)> set_local_time;                    // sets the clock (or not)
  std::function<void(std::string_view)> print;                             // standard output
  std::function<bool()> silent;                                            // log level "silent"?
};

// True when a reply's time (seconds since 1970 UTC) may be handed to the clock.
bool TimeWithinAcceptedRange(int64_t unix_seconds);

// "YYYY-MM-DD HH:MM:SS" of local calendar fields.
std::string FormatLocalTime(const LocalTime& time);

// The line a build without a release time host logs at each start, instead of
// synchronising.
inline constexpr const char* kClockSyncNotConfigured =
    "clock synchronisation is not configured in this build; the clock is left as it is";

// The test build's endpoint: `requested` when it is "127.0.0.1:<port>", else `fallback`.
std::string TestBuildTimeHost(std::string_view requested, std::string_view fallback);

// Runs the attempts on the calling thread. Returns true when the clock was set.
bool RunTimeSync(const TimeSyncEffects& effects);

// One request through `fetch`, sent only while the tunnel's routes are out (`gate`): a
// time answer must never come through the user's core. While they are in, the attempt
// fails with "not sent: the tunnel's routes are in" and nothing is sent.
vexa::Result<std::string> FetchOffTheTunnel(DirectPathGate& gate,
                                            const std::function<vexa::Result<std::string>()>& fetch);

// The service's start step: starts this build's synchronisation and returns at once.
// Defined once per kind of build (clock_*.cpp); the program links exactly one of them.
void syncSystemTime();

}  // namespace vexa::helper
