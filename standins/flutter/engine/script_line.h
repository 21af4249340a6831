#pragma once
// One line of a UI script (JSON lines; see standins/flutter/README.md):
//   {"channel":C,"method":M,"args":A,"timeout_ms":T}   a method call, one at a time
//   {"sleep_ms":n}                                     a pause
//   {"sleep_ms":n,"until_file":P}                      a pause that ends early once file P exists
//   {"close":true}                                     WM_CLOSE to the top-level window
// Blank lines are skipped. Anything else is malformed, with a reason.
#include <chrono>
#include <string>
#include <string_view>
#include <variant>

#include <flutter/encodable_value.h>

namespace flutter::script {

inline constexpr std::chrono::milliseconds kDefaultCallTimeout{60000};

struct CallStep {
  std::string channel;
  std::string method;
  bool has_arguments = false;
  EncodableValue arguments;
  std::chrono::milliseconds timeout = kDefaultCallTimeout;
};
struct SleepStep {
  std::chrono::milliseconds duration{0};
  std::string until_file;  // UTF-8; empty: the whole pause
};
struct CloseStep {};
struct BlankLine {};
struct MalformedLine {
  std::string reason;
};

using ScriptStep = std::variant<CallStep, SleepStep, CloseStep, BlankLine, MalformedLine>;

ScriptStep ParseScriptLine(std::string_view line);

}  // namespace flutter::script
