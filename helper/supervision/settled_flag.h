#pragma once
// A flag file's value as the supervisor acts on it. A change takes effect only once it
// has held for a few seconds: a user (or a program) that flips "isTunMode" or
// "disabledTunDns" at every tick would otherwise make the loop restart the engine and
// rewrite the machine's routes at every tick. The first value seen takes effect at once.
// Plain data; used on the supervisor loop's thread only.
#include <optional>

#include "helper/time/clock.h"

namespace vexa::helper::supervision {

class SettledFlag {
 public:
  explicit SettledFlag(Clock::duration hold) : hold_(hold) {}

  // The value to act on, given the value read at `now`.
  bool Settle(bool observed, Clock::time_point now);

 private:
  Clock::duration hold_;
  std::optional<bool> effective_;
  std::optional<bool> pending_;  // a different value, seen without a break since pending_since_
  Clock::time_point pending_since_{};
};

}  // namespace vexa::helper::supervision
