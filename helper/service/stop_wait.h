#pragma once
// How a command that asked the service to stop waits for it: as long as the service
// shows progress (its checkpoint advances within its wait hint, or within kStopQuiet
// when that is longer) and at most kStopCap in all. A service that stops slowly but
// says so is waited for; one that stops saying anything is given up on. Plain decisions;
// the service manager binding (service_control_win.cpp) feeds them.
#include <chrono>
#include <cstdint>

#include "helper/service/service_control.h"

namespace vexa::helper {

inline constexpr std::chrono::seconds kStopQuiet{20};
inline constexpr std::chrono::minutes kStopCap{3};

struct StopProgress {
  ServiceState state = ServiceState::kStopPending;
  uint32_t check_point = 0;
  std::chrono::milliseconds wait_hint{0};
};

class StopWait {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  enum class Verdict { kStopped, kWait, kGiveUp };

  explicit StopWait(time_point start) : start_(start), last_progress_(start) {}
  Verdict Observe(const StopProgress& progress, time_point now);

 private:
  time_point start_;
  time_point last_progress_;
  uint32_t last_check_point_ = 0;
  bool seen_ = false;
};

}  // namespace vexa::helper
