/*
 * Feeds round-trip samples into a smoothed RTT and variance, then derives the bounded
 * retransmission time-out from both.
 */
#include "engine/tcp/rtt_estimator.h"

#include <algorithm>

namespace vexa::engine {

using std::chrono::microseconds;

void RttEstimator::Sample(microseconds rtt) {
  if (rtt < microseconds{0}) rtt = microseconds{0};
  if (!srtt_) {
    srtt_ = rtt;
    // First sample: 40 us gives SRTT 40 and RTTVAR 20, so Rto(false) is max(120 us, kMinRto) = 20
    // ms.
    rttvar_ = rtt / 2;
    return;
  }
  microseconds diff = *srtt_ > rtt ? *srtt_ - rtt : rtt - *srtt_;
  rttvar_ = (3 * rttvar_ + diff) / 4;
  srtt_ = (7 * *srtt_ + rtt) / 8;
}

microseconds RttEstimator::Rto(bool lone_segment) const {
  if (!srtt_) return kInitialRto;
  microseconds rto = std::max(*srtt_ + 4 * rttvar_, kMinRto);
  if (lone_segment) rto = std::max(rto, *srtt_ + kMaxAckDelay + kMinRto);
  return std::min(rto, kMaxRto);
}

}  // namespace vexa::engine
