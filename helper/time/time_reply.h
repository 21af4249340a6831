#pragma once
// The time endpoint's JSON reply: {"data": {"t": "<milliseconds since 1970 UTC>"}}.
// Keys match in any case (a later duplicate overrides an earlier one); other keys are
// ignored. "t" must be a JSON string.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::helper {

// The endpoint's reply as read: `t` is empty when "data" or "t" is missing or null.
struct TaobaoTimeResponse {
  std::string t;
};

// The reply, or nothing when the body is not JSON or a field has the wrong type.
std::optional<TaobaoTimeResponse> ParseTimeResponse(std::string_view body);

// The time in milliseconds: a signed 64-bit decimal "t"; nothing when "t" is empty,
// unreadable or out of range.
std::optional<int64_t> TimeReplyMillis(std::string_view body);

// Whole seconds since 1970 of a millisecond time, truncated toward zero.
inline int64_t UnixSecondsOfMillis(int64_t millis) { return millis / 1000; }

}  // namespace vexa::helper
