// The clock step of every build without a release time host: no synchronisation at all.
#include "helper/logging/log.h"
#include "helper/time/time_sync.h"

namespace vexa::helper {

void syncSystemTime() { LogLine(kClockSyncNotConfigured); }

}  // namespace vexa::helper
