/*
 * Checks the fixed-buffer formatters for native log lines: the timestamp, bootstrap lines, tagged
 * lines, SEH messages and the startup line. It also checks the log-targets summary, which returns
 * a string with no length limit. Each buffered formatter writes NUL-terminated text and cuts
 * over-long input at its buffer size.
 */
#include "host/diagnostics/log_line.h"

#include <gtest/gtest.h>

#include <string>

namespace vexa::host {
namespace {

constexpr char kTs[] = "2026-01-31T14:05:09.123";

TEST(LogLine, Timestamp) {
  char out[kTimestampBuffer];
  // The fields run year, month, day, hour, minute, second, millisecond.
  FormatTimestamp({2026, 1, 31, 14, 5, 9, 123}, out);
  EXPECT_STREQ(out, kTs);
  // The year is zero-padded to four digits and the milliseconds to three.
  FormatTimestamp({987, 12, 1, 0, 0, 0, 7}, out);
  EXPECT_STREQ(out, "0987-12-01T00:00:00.007");
}

TEST(LogLine, Formats) {
  char bootstrap[kBootstrapLineBuffer];
  FormatBootstrapLine(kTs, "wWinMain enter", bootstrap);
  EXPECT_STREQ(bootstrap, "2026-01-31T14:05:09.123 [bootstrap] wWinMain enter");

  char tagged[kTaggedLineBuffer];
  FormatTaggedLine(kTs, "preflight", "core.dll missing err=2", tagged);
  EXPECT_STREQ(tagged, "2026-01-31T14:05:09.123 [native/preflight] core.dll missing err=2");

  char seh[kSehMessageBuffer];
  // The code is printed in lowercase hex after 0x without padding, so 0x1d stays two digits.
  FormatSehMessage("FreeCString", 0xC0000005, seh);
  EXPECT_STREQ(seh, "FreeCString SEH code=0xc0000005");
  FormatSehMessage("Startup", 0x80000003, seh);
  EXPECT_STREQ(seh, "Startup SEH code=0x80000003");
  FormatSehMessage("CoreWorker", 0x1d, seh);
  EXPECT_STREQ(seh, "CoreWorker SEH code=0x1d");

  char startup[kStartupLineBuffer];
  // Only the pid comes from the argument; the version text is fixed in the formatter.
  FormatStartupLine(kTs, 4242, startup);
  EXPECT_STREQ(startup, "2026-01-31T14:05:09.123 [native/app] vexaapp runner started version=1.0.41+42 pid=4242");
}

// Over-long messages are cut at the buffer: 511 bytes for bootstrap and SEH lines,
// 1023 for tagged lines.
TEST(LogLine, LongMessagesAreCutAtTheLineLimit) {
  const std::string long_message(5000, 'x');
  char bootstrap[kBootstrapLineBuffer];
  FormatBootstrapLine(kTs, long_message.c_str(), bootstrap);
  // The length is the buffer less the NUL, and the cut keeps the prefix while dropping the tail of
  // the message.
  EXPECT_EQ(std::string(bootstrap).size(), 511u);
  EXPECT_EQ(std::string(bootstrap).rfind("2026-01-31T14:05:09.123 [bootstrap] xxx", 0), 0u);

  char tagged[kTaggedLineBuffer];
  FormatTaggedLine(kTs, "core", long_message.c_str(), tagged);
  EXPECT_EQ(std::string(tagged).size(), 1023u);

  char seh[kSehMessageBuffer];
  FormatSehMessage(long_message.c_str(), 5, seh);
  EXPECT_EQ(std::string(seh).size(), 511u);
}

TEST(LogLine, LogTargetsLine) {
  // An empty list leaves only the label, with no trailing space.
  EXPECT_EQ(FormatLogTargetsLine(kTs, {}), "2026-01-31T14:05:09.123 [native/app] log targets:");
  // Entries appear in order as ok=path or fail=path(err=N), separated by spaces, and UTF-8 bytes
  // pass through unchanged.
  EXPECT_EQ(FormatLogTargetsLine(kTs, {{"C:\\T\\vexaapp.log", 0},
                                       {"C:\\Program Files\\V\\logs\\vexaapp.log", 5},
                                       {"D:\\\xE6\x97\xA5\\vexaapp.log", 0}}),
            "2026-01-31T14:05:09.123 [native/app] log targets: ok=C:\\T\\vexaapp.log"
            " fail=C:\\Program Files\\V\\logs\\vexaapp.log(err=5) ok=D:\\\xE6\x97\xA5\\vexaapp.log");
  // No length limit.
  const std::string long_path(3000, 'p');
  EXPECT_GT(FormatLogTargetsLine(kTs, {{long_path, 0}}).size(), 3000u);
}

}  // namespace
}  // namespace vexa::host
