#include "helper/time/clock.h"

#include <thread>

namespace vexa::helper {

void SteadyClock::sleepFor(duration d) { std::this_thread::sleep_for(d); }

Clock& SystemClock() {
  static SteadyClock* const clock = new SteadyClock;  // used by detached threads until exit
  return *clock;
}

}  // namespace vexa::helper
