/*
 * Decides at each status poll whether to keep waiting for a stopping service; the first poll and
 * every changed checkpoint count as progress. Example: a 10 s hint still allows 20 s of quiet,
 * while a 30 s hint allows 30 s.
 */
#include "helper/service/stop_wait.h"

#include <algorithm>

namespace vexa::helper {

StopWait::Verdict StopWait::Observe(const StopProgress& progress, time_point now) {
  if (progress.state == ServiceState::kStopped) return Verdict::kStopped;
  if (!seen_ || progress.check_point != last_check_point_) {
    seen_ = true;
    last_check_point_ = progress.check_point;
    last_progress_ = now;
  }
  if (now - start_ >= kStopCap) return Verdict::kGiveUp;
  const auto quiet = std::max<std::chrono::steady_clock::duration>(progress.wait_hint, kStopQuiet);
  if (now - last_progress_ >= quiet) return Verdict::kGiveUp;
  return Verdict::kWait;
}

}  // namespace vexa::helper
