/*
 * The real clock's sleep blocks the calling thread for the given duration.
 */
#include "helper/supervision/clock.h"

#include <thread>

namespace helper::supervision {

void SteadyClock::sleepFor(duration d) { std::this_thread::sleep_for(d); }

}  // namespace helper::supervision
