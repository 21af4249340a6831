/*
 * Formats each host log line with snprintf into the caller's fixed array, so text longer than the
 * array is cut short but still NUL-terminated. Only the log-targets line grows a std::string with
 * no limit.
 */
#include "host/diagnostics/log_line.h"

#include <cinttypes>
#include <cstdio>

namespace vexa::host {

void FormatTimestamp(const LocalTime& t, char (&out)[kTimestampBuffer]) {
  // Each field is zero-padded to a minimum width, so 7 milliseconds prints as 007. A wider value
  // prints in full, which can make the stamp longer than usual.
  std::snprintf(out, sizeof out, "%04u-%02u-%02uT%02u:%02u:%02u.%03u", t.year, t.month, t.day, t.hour, t.minute,
                t.second, t.milliseconds);
}

void FormatBootstrapLine(const char* timestamp, const char* message, char (&out)[kBootstrapLineBuffer]) {
  std::snprintf(out, sizeof out, "%s [bootstrap] %s", timestamp, message);
}

void FormatTaggedLine(const char* timestamp, const char* tag, const char* message, char (&out)[kTaggedLineBuffer]) {
  std::snprintf(out, sizeof out, "%s [native/%s] %s", timestamp, tag, message);
}

void FormatSehMessage(const char* context, uint32_t code, char (&out)[kSehMessageBuffer]) {
  std::snprintf(out, sizeof out, "%s SEH code=0x%" PRIx32, context, code);
}

void FormatStartupLine(const char* timestamp, uint32_t pid, char (&out)[kStartupLineBuffer]) {
  std::snprintf(out, sizeof out, "%s [native/app] vexaapp runner started version=%s pid=%" PRIu32, timestamp,
                kVersionText, pid);
}

std::string FormatLogTargetsLine(const char* timestamp, const std::vector<TargetProbe>& probes) {
  std::string line = std::string(timestamp) + " [native/app] log targets:";
  for (const auto& probe : probes) {
    if (probe.error == 0) {
      line += " ok=" + probe.path_utf8;
    } else {
      // A failed probe shows its path followed by the code in decimal, for example
      // fail=C:\x\vexaapp.log(err=5).
      line += " fail=" + probe.path_utf8 + "(err=" + std::to_string(probe.error) + ")";
    }
  }
  return line;
}

}  // namespace vexa::host
