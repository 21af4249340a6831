#pragma once
// The text of the host's log lines. Lines are formatted into fixed-size buffers, so an
// over-long message is cut at the buffer's limit (511 bytes for bootstrap, crash and
// SEH lines, 1023 for tagged lines). Formatting allocates nothing, so the crash path
// can use it too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vexa::host {

inline constexpr size_t kBootstrapLineBuffer = 512;
inline constexpr size_t kTaggedLineBuffer = 1024;
inline constexpr size_t kSehMessageBuffer = 512;
inline constexpr size_t kStartupLineBuffer = 256;
inline constexpr size_t kTimestampBuffer = 32;

inline constexpr char kVersionText[] = "1.0.41+42";

// Local wall-clock time, as SYSTEMTIME carries it.
struct LocalTime {
  unsigned year = 0, month = 0, day = 0;
  unsigned hour = 0, minute = 0, second = 0, milliseconds = 0;
};

// "2026-01-31T14:05:09.123"
void FormatTimestamp(const LocalTime& time, char (&out)[kTimestampBuffer]);

// "<ts> [bootstrap] <message>"
void FormatBootstrapLine(const char* timestamp, const char* message, char (&out)[kBootstrapLineBuffer]);

// "<ts> [native/<tag>] <message>"
void FormatTaggedLine(const char* timestamp, const char* tag, const char* message, char (&out)[kTaggedLineBuffer]);

// "<context> SEH code=0x<code>" (lower-case hex, no leading zeros)
void FormatSehMessage(const char* context, uint32_t code, char (&out)[kSehMessageBuffer]);

// "<ts> [native/app] vexaapp runner started version=1.0.41+42 pid=<pid>"
void FormatStartupLine(const char* timestamp, uint32_t pid, char (&out)[kStartupLineBuffer]);

// One application log target as probed at start-up.
struct TargetProbe {
  std::string path_utf8;
  uint32_t error = 0;  // 0 when the target could be opened
};

// "<ts> [native/app] log targets: ok=<path> fail=<path>(err=<code>) ..." (no length limit)
std::string FormatLogTargetsLine(const char* timestamp, const std::vector<TargetProbe>& probes);

}  // namespace vexa::host
