#pragma once
// How often the stack may send ICMP errors (RFC 1812 4.3.2.8, RFC 4443 2.4 (f)): a token
// bucket as Linux's icmp_msgs_per_sec and icmp_msgs_burst (1000 a second, bursts of
// 50), so that a flood of refused datagrams costs the device no flood of errors.
// Plain data over a given time; one owner.
#include <algorithm>
#include <chrono>

#include "engine/base/clock.h"

namespace vexa::engine {

class IcmpRateLimit {
 public:
  static constexpr double kPerSecond = 1000;
  static constexpr double kBurst = 50;

  // True when an error may go now (and counts it).
  bool Allow(TimePoint now) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    tokens_ = std::min(kBurst, tokens_ + std::max(0.0, elapsed) * kPerSecond);
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  double tokens_ = kBurst;
  TimePoint last_{};
};

}  // namespace vexa::engine
