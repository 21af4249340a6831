#pragma once
// The Windows effects of the clock synchronisation, without a clock setter: each kind of
// build supplies its own (clock_release_win.cpp sets the real clock, the test build's
// only logs).
#include <cstdint>
#include <optional>
#include <string>

#include "helper/time/direct_path_gate.h"
#include "helper/time/http_get_win.h"
#include "helper/time/time_sync.h"

namespace vexa::helper {

// Calendar fields in the machine's time zone of whole seconds since 1970 (also before);
// nothing when the value does not fit the system's time format or a conversion fails.
std::optional<LocalTime> localTimeOf(int64_t unixSeconds);

// The system's effects, fetching from `hostPort` over `scheme` while no tunnel routes are
// in (`gate`), and handing the time to `setLocalTime`.
TimeSyncEffects windowsTimeSyncEffects(const std::string& hostPort, std::function<void(const LocalTime&)> setLocalTime,
                                       HttpScheme scheme = HttpScheme::kHttp,
                                       DirectPathGate& gate = ProcessDirectPathGate());

// Runs the synchronisation with `effects` on a detached thread.
void startTimeSync(TimeSyncEffects effects);

}  // namespace vexa::helper
