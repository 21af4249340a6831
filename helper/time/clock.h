#pragma once
// Time as the service's decisions see it: the current time, pauses, and waits for a
// signal with a time-out. The supervisor loop, the engine lifecycle and the tunnel's
// log throttles all take one; tests replace it with a clock they drive.
#include <chrono>

#include "helper/time/one_shot.h"

namespace vexa::helper {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  virtual time_point Now() = 0;
  virtual void SleepFor(duration d) = 0;
  // True when `signal` is set within `timeout`.
  virtual bool WaitFor(const OneShot& signal, duration timeout) = 0;
};

class SteadyClock final : public Clock {
 public:
  time_point Now() override { return std::chrono::steady_clock::now(); }
  void SleepFor(duration d) override;
  bool WaitFor(const OneShot& signal, duration timeout) override { return signal.WaitUntil(Now() + timeout); }
};

// The process's steady clock, for the wiring of the real service. Thread-safe.
Clock& SystemClock();

}  // namespace vexa::helper
