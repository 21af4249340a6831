/*
 * Runs up to kTimeSyncAttempts fetches with pauses of 2, 4, 6 and 8 s. The first body with a
 * readable time is converted by toLocal, printed unless silent, and passed to setLocalTime.
 */
#include "helper/time_sync.h"

#include <cstdio>

#include "helper/time_reply.h"

namespace helper {

bool runTimeSync(const TimeSyncEffects& effects) {
  for (int attempt = 1; attempt <= kTimeSyncAttempts; ++attempt) {
    if (attempt > 1) effects.sleep(std::chrono::seconds(2 * (attempt - 1)));
    auto body = effects.fetch();
    if (!body.ok()) continue;
    auto millis = timeReplyMillis(*body);
    if (!millis) continue;

    const LocalTime local = effects.toLocal(unixSecondsOfMillis(*millis));
    if (!effects.silent()) {
      // snprintf truncates the line to the 160-byte buffer instead of writing past it.
      char line[160];
      std::snprintf(line, sizeof line, "同步时间成功 [第%d次尝试]: %04d-%02d-%02d %02d:%02d:%02d\n", attempt, local.year,
                    local.month, local.day, local.hour, local.minute, local.second);
      effects.print(line);
    }
    effects.setLocalTime(local);
    return true;
  }
  if (!effects.silent()) effects.print("同步网络时间失败: 达到最大重试次数\n");
  return false;
}

}  // namespace helper
