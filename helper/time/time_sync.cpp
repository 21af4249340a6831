/*
 * Checks, formats and fetches for the clock synchronisation, and runs its retry loop. RunTimeSync
 * drives everything through the TimeSyncEffects callbacks. Each attempt fetches a body, reads its
 * millisecond time, converts it to seconds, checks the accepted range and converts it to local
 * fields. A failing step simply moves on to the next attempt. FetchOffTheTunnel wraps one fetch in
 * the DirectPathGate's begin and end pair.
 */
#include "helper/time/time_sync.h"

#include <cstdio>

#include "helper/time/time_reply.h"

namespace vexa::helper {

bool TimeWithinAcceptedRange(int64_t unix_seconds) {
  return unix_seconds >= kEarliestAcceptedTime && unix_seconds <= kLatestAcceptedTime;
}

std::string FormatLocalTime(const LocalTime& t) {
  char text[64];
  // Fields are zero-padded to fixed widths, so month 3 prints as "03" and ordinary values give a
  // 19-character text.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return text;
}

std::string TestBuildTimeHost(std::string_view requested, std::string_view fallback) {
  constexpr std::string_view kLoopback = "127.0.0.1:";
  if (requested.substr(0, kLoopback.size()) != kLoopback) return std::string(fallback);
  std::string_view port = requested.substr(kLoopback.size());
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9' || value > 65535) return std::string(fallback);
    value = value * 10 + (c - '0');
  }
  if (port.empty() || value < 1 || value > 65535) return std::string(fallback);
  return std::string(requested);
}

vexa::Result<std::string> FetchOffTheTunnel(DirectPathGate& gate,
                                            const std::function<vexa::Result<std::string>()>& fetch) {
  if (!gate.TryBeginDirectRequest()) return vexa::Error{"not sent: the tunnel's routes are in"};
  // The destructor of End releases the gate once fetch has returned, so every direct request that
  // was begun is also ended.
  struct End {
    DirectPathGate& gate;
    ~End() { gate.EndDirectRequest(); }
  } end_at_return{gate};
  return fetch();
}

bool RunTimeSync(const TimeSyncEffects& effects) {
  for (int attempt = 1; attempt <= kTimeSyncAttempts; ++attempt) {
    // Pauses grow with the attempt: 2 s before attempt 2, then 4, 6 and 8 s, which is 20 s of
    // waiting across five attempts.
    if (attempt > 1) effects.sleep(std::chrono::seconds(2 * (attempt - 1)));
    auto body = effects.fetch();
    if (!body.ok()) continue;
    auto millis = TimeReplyMillis(*body);
    if (!millis) continue;
    const int64_t seconds = UnixSecondsOfMillis(*millis);
    if (!TimeWithinAcceptedRange(seconds)) continue;
    const std::optional<LocalTime> local = effects.to_local(seconds);
    if (!local) continue;

    if (!effects.silent()) {
      effects.print("同步时间成功 [第" + std::to_string(attempt) + "次尝试]: " + FormatLocalTime(*local) + "\n");
    }
    effects.set_local_time(*local);
    return true;
  }
  if (!effects.silent()) effects.print("同步网络时间失败: 达到最大重试次数\n");
  return false;
}

}  // namespace vexa::helper
