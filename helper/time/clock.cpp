#include "helper/time/clock.h"

#include <thread>

namespace vexa::helper {

void SteadyClock::SleepFor(duration d) { std::this_thread::sleep_for(d); }

Clock& SystemClock() {
  static SteadyClock* const kClock = new SteadyClock;  // used by detached threads until exit
  return *kClock;
}

}  // namespace vexa::helper
