#pragma once
// Test doubles shared by the supervision tests: a clock the test drives and a log sink
// that keeps the lines.
#include <mutex>
#include <string>
#include <vector>

#include "helper/logging/log.h"
#include "helper/time/clock.h"

namespace vexa::helper::supervision::testing {

// Time moves only when the code under test sleeps or waits in vain, or the test says so.
class FakeClock final : public Clock {
 public:
  time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  void SleepFor(duration d) override {
    std::lock_guard lock(mu_);
    now_ += d;
    slept_.push_back(d);
  }
  // A wait that runs out is a pause like SleepFor's.
  bool WaitFor(const OneShot& signal, duration timeout) override {
    if (signal.IsSet()) return true;
    SleepFor(timeout);
    return signal.IsSet();
  }
  std::vector<duration> Slept() {
    std::lock_guard lock(mu_);
    return slept_;
  }

 private:
  std::mutex mu_;
  time_point now_{std::chrono::hours(1000)};
  std::vector<duration> slept_;
};

// Captures the service log while it lives.
class LogCapture {
 public:
  LogCapture() {
    previous_ = SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { SetLogSink(std::move(previous_)); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int Count(std::string_view text) {
    int n = 0;
    for (const auto& line : Lines())
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  LogSink previous_;
};

}  // namespace vexa::helper::supervision::testing
