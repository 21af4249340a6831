// How "install" and "uninstall" wait for the service to stop: while it reports progress,
// and never for ever.
#include "helper/service/stop_wait.h"

#include <gtest/gtest.h>

namespace vexa::helper {
namespace {

using namespace std::chrono_literals;
using Verdict = StopWait::Verdict;

TEST(StopWait, WaitsWhileTheCheckpointAdvancesAndGivesUpWhenItStalls) {
  // t0 sits one hour past the steady clock's zero point, so every step's time is computed as t0
  // plus its offset and no real clock is read.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  struct Step {
    std::chrono::seconds at;
    ServiceState state;
    // The cases show that a rising check_point restarts the stall wait, while an unchanged one
    // lets that wait run out after the longer of 20 s and the hint; three minutes from t0 ends the
    // wait either way.
    uint32_t check_point;
    std::chrono::milliseconds hint;
    // want is the verdict Observe must return for this step's report at this step's time.
    Verdict want;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"stopped at once", {{0s, ServiceState::kStopped, 0, 0ms, Verdict::kStopped}}},
      {"a long stop that reports every second is waited for past 20 s",
       {{0s, ServiceState::kStopPending, 1, 10000ms, Verdict::kWait},
        {19s, ServiceState::kStopPending, 19, 10000ms, Verdict::kWait},
        {40s, ServiceState::kStopPending, 40, 10000ms, Verdict::kWait},
        {41s, ServiceState::kStopped, 0, 0ms, Verdict::kStopped}}},
      {"no progress for 20 s",
       {{0s, ServiceState::kStopPending, 1, 10000ms, Verdict::kWait},
        {19s, ServiceState::kStopPending, 1, 10000ms, Verdict::kWait},
        {20s, ServiceState::kStopPending, 1, 10000ms, Verdict::kGiveUp}}},
      {"a longer wait hint is honoured",
       {{0s, ServiceState::kStopPending, 1, 60000ms, Verdict::kWait},
        {59s, ServiceState::kStopPending, 1, 60000ms, Verdict::kWait},
        {60s, ServiceState::kStopPending, 1, 60000ms, Verdict::kGiveUp}}},
      {"progress for ever is cut off at three minutes",
       {{0s, ServiceState::kStopPending, 1, 10000ms, Verdict::kWait},
        {179s, ServiceState::kStopPending, 179, 10000ms, Verdict::kWait},
        {180s, ServiceState::kStopPending, 180, 10000ms, Verdict::kGiveUp}}},
      {"still running, not even stop-pending",
       {{0s, ServiceState::kRunning, 0, 0ms, Verdict::kWait}, {20s, ServiceState::kRunning, 0, 0ms, Verdict::kGiveUp}}},
  };
  // Each case builds a fresh StopWait at t0, so its steps share one tracked checkpoint and
  // deadline, and no case carries state into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StopWait wait(t0);
    for (const Step& s : c.steps)
      EXPECT_EQ(wait.Observe({s.state, s.check_point, s.hint}, t0 + s.at), s.want) << "at " << s.at.count() << " s";
  }
}

}  // namespace
}  // namespace vexa::helper
