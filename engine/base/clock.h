#pragma once
// The time of the engine's deadlines (retransmissions, waits, idle flows): a steady
// clock, so that a change of the machine's wall clock neither fires nor holds a timer.
#include <chrono>

namespace vexa::engine {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

}  // namespace vexa::engine
