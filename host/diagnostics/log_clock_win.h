#pragma once
// The time stamp every host log line starts with: local time, millisecond precision.
#include "host/diagnostics/log_line.h"

namespace vexa::host {

void FormatLocalNow(char (&out)[kTimestampBuffer]);

}  // namespace vexa::host
