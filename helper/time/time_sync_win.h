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
std::optional<LocalTime> LocalTimeOf(int64_t unix_seconds);

// The system's effects, fetching from `host_port` over `scheme` while no tunnel routes are
// in (`gate`), and handing the time to `set_local_time`.
TimeSyncEffects WindowsTimeSyncEffects(const std::string& host_port,
                                       std::function<void(const LocalTime&)> set_local_time,
                                       HttpScheme scheme = HttpScheme::kHttp,
                                       DirectPathGate& gate = ProcessDirectPathGate());

// Runs the synchronisation with `effects` on a detached thread.
void StartTimeSync(TimeSyncEffects effects);

}  // namespace vexa::helper
