// The clock step of the service's test build: the time is asked of a loopback endpoint
// and the clock setter only logs the time it would set, so that tests can follow the
// whole synchronisation without touching the machine's clock.
#include <cstdlib>
#include <string>

#include "helper/logging/log.h"
#include "helper/time/time_sync.h"
#include "helper/time/time_sync_win.h"

#ifndef VEXA_HELPER_LOCAL_TIME_HOST
#error "the test build's clock step needs VEXA_HELPER_LOCAL_TIME_HOST"
#endif

namespace vexa::helper {

void syncSystemTime() {
  // A test may move the endpoint to a port of its own, but never off the loopback host.
  const char* requested = std::getenv("VEXA_TEST_TIME_HOST");
  const std::string host = TestBuildTimeHost(requested ? requested : "", VEXA_HELPER_LOCAL_TIME_HOST);
  Logf("TEST BUILD: clock synchronisation asks %s; the clock is never set", host.c_str());
  StartTimeSync(WindowsTimeSyncEffects(host, [](const LocalTime& t) {
    Logf("TEST BUILD: clock not set; it would be set to %s local time", FormatLocalTime(t).c_str());
  }));
}

}  // namespace vexa::helper
