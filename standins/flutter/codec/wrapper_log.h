#pragma once
// Where the client wrapper and the codecs report misuse and bad input (a second answer
// to a call, undecodable bytes). By default lines go to standard error; tests install
// their own sink to observe them.
#include <functional>
#include <string_view>

namespace flutter::internal {

using WrapperLogSink = std::function<void(std::string_view line)>;

void LogWrapperMessage(std::string_view line);

// Replaces the sink (an empty sink restores standard error); returns the previous one.
WrapperLogSink SetWrapperLogSink(WrapperLogSink sink);

}  // namespace flutter::internal
