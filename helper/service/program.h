#pragma once
// `program`: what the service does between the service manager's start and stop.
// Start returns at once and runs the start-up steps (clock synchronisation in the
// background, then the proxy supervisor) on a thread of their own; Stop waits for those
// steps to finish and then stops the supervisor, so a quick stop never races a start.
#include <functional>
#include <mutex>
#include <thread>

#include "common/error.h"

namespace vexa::helper {

struct ProgramSteps {
  // Whether the service may run from where it is (program_trust.h); empty: not checked.
  std::function<vexa::Status()> check_program;
  std::function<void()> sync_time;         // starts the background clock synchronisation
  std::function<void()> start_supervisor;  // StartProxySupervisor
  std::function<void()> stop_supervisor;   // StopProxySupervisor
};

// The steps of the shipped service.
ProgramSteps ServiceSteps();

class Program {
 public:
  explicit Program(ProgramSteps steps) : steps_(std::move(steps)) {}
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Called by the service wrapper (service manager thread, or main thread in a console).
  // Start refuses, and starts nothing, when the program check fails.
  vexa::Status Start();
  vexa::Status Stop();

 private:
  void run();
  void JoinRun();

  ProgramSteps steps_;
  std::mutex mu_;  // guards run_thread_
  std::thread run_thread_;
};

}  // namespace vexa::helper
