#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "helper/service/graceful_shutdown.h"
#include "helper/logging/log.h"
#include "helper/service/program.h"
#include "helper/service/shutdown_signals.h"

namespace {

// Steps that record their order; the supervisor start can be held to show that Start
// returns before the start-up steps have finished.
struct Steps {
  std::mutex mu;
  std::vector<std::string> order;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  void Record(const std::string& step) {
    std::lock_guard lock(mu);
    order.push_back(step);
  }
  vexa::helper::ProgramSteps AsProgramSteps() {
    return {nullptr, [this] { Record("sync time"); },
            [this] {
              released.wait();
              Record("start supervisor");
            },
            [this] { Record("stop supervisor"); }};
  }
};

TEST(ServiceProgram, StartReturnsAtOnceAndStopWaitsForTheStartUp) {
  Steps steps;
  vexa::helper::Program program(steps.AsProgramSteps());
  ASSERT_TRUE(program.Start().ok());  // would hang here if Start waited for the supervisor

  auto stopped = std::async(std::launch::async, [&] { return program.Stop().ok(); });
  steps.release.set_value();
  EXPECT_TRUE(stopped.get());
  EXPECT_EQ(steps.order, std::vector<std::string>({"sync time", "start supervisor", "stop supervisor"}));

  // The manager may start the service again in the same process.
  ASSERT_TRUE(program.Start().ok());
  ASSERT_TRUE(program.Stop().ok());
  EXPECT_EQ(steps.order.size(), 6u);
}

// A program that other accounts could change does not run as the service: Start
// reports why and starts nothing.
TEST(ServiceProgram, StartRefusesAnUntrustedProgramAndStartsNothing) {
  Steps steps;
  steps.release.set_value();
  vexa::helper::ProgramSteps with_check = steps.AsProgramSteps();
  with_check.check_program = [] { return vexa::Status(vexa::Error{"BUILTIN\\Users (S-1-5-32-545) may write X"}); };
  std::vector<std::string> logged;
  vexa::helper::LogSink previous = vexa::helper::SetLogSink([&](std::string_view line) { logged.emplace_back(line); });
  vexa::helper::Program program(with_check);
  vexa::Status started = program.Start();
  vexa::helper::SetLogSink(previous);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message, "BUILTIN\\Users (S-1-5-32-545) may write X");
  EXPECT_EQ(logged, std::vector<std::string>{"service refusing to start: BUILTIN\\Users (S-1-5-32-545) may write X"});
  ASSERT_TRUE(program.Stop().ok());
  EXPECT_EQ(steps.order, std::vector<std::string>{"stop supervisor"});
}

TEST(GracefulShutdown, FirstRequestLogsAndClearsOnceLaterSetupsChangeNothing) {
  // The watcher thread is detached and may still be inside the clearing call when the
  // test ends, so what it touches is shared, not on this stack.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
    bool cleared = false;
    int second_clears = 0;
  };
  auto state = std::make_shared<State>();
  auto previous = vexa::helper::SetLogSink([state](std::string_view line) {
    std::lock_guard lock(state->mu);
    state->lines.emplace_back(line);
  });

  vexa::helper::setupGracefulShutdown([state] {
    std::lock_guard lock(state->mu);
    state->cleared = true;
    state->cv.notify_all();
  });
  vexa::helper::setupGracefulShutdown([state] { ++state->second_clears; });

  // A listener of our own, as the service wrapper has one: every subscriber sees the request.
  auto wrapper = vexa::helper::SubscribeShutdownSignals();
  vexa::helper::RaiseShutdownSignal("terminated");
  EXPECT_EQ(wrapper->Wait(), "terminated");
  {
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return state->cleared; });
    EXPECT_EQ(state->lines,
              std::vector<std::string>({"收到退出信号: terminated，正在清理代理设置...", "开始优雅退出流程..."}));
  }
  // The watcher has ended: a second request reaches only the remaining listener.
  vexa::helper::RaiseShutdownSignal("interrupt");
  EXPECT_EQ(wrapper->Wait(), "interrupt");
  EXPECT_EQ(state->second_clears, 0);
  vexa::helper::SetLogSink(previous);
}

}  // namespace
