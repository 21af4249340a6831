#include "helper/service/stop_wait.h"

#include <algorithm>

namespace vexa::helper {

StopWait::Verdict StopWait::observe(const StopProgress& progress, time_point now) {
  if (progress.state == ServiceState::kStopped) return Verdict::kStopped;
  if (!seen_ || progress.checkPoint != lastCheckPoint_) {
    seen_ = true;
    lastCheckPoint_ = progress.checkPoint;
    lastProgress_ = now;
  }
  if (now - start_ >= kStopCap) return Verdict::kGiveUp;
  const auto quiet = std::max<std::chrono::steady_clock::duration>(progress.waitHint, kStopQuiet);
  if (now - lastProgress_ >= quiet) return Verdict::kGiveUp;
  return Verdict::kWait;
}

}  // namespace vexa::helper
