/*
 * Program runs the start-up steps on a thread of its own and joins that thread before a later
 * Start, before Stop and on destruction, so stop_supervisor only runs once sync_time and
 * start_supervisor have returned.
 */
#include "helper/service/program.h"

#include "common/thread_name.h"
#include "helper/logging/log.h"

namespace vexa::helper {

Program::~Program() { JoinRun(); }

vexa::Status Program::Start() {
  JoinRun();  // a restart after a stop
  if (steps_.check_program) {
    if (vexa::Status trusted = steps_.check_program(); !trusted) {
      LogLine("service refusing to start: " + trusted.error().message);
      return trusted;
    }
  }
  std::lock_guard lock(mu_);
  run_thread_ = std::thread([this] {
    vexa::NameCurrentThread("service-program");
    run();
  });
  return vexa::Status::Ok();
}

void Program::run() {
  LogLine("service starting");
  steps_.sync_time();
  steps_.start_supervisor();
}

vexa::Status Program::Stop() {
  JoinRun();
  LogLine("service stopping");
  steps_.stop_supervisor();
  return vexa::Status::Ok();
}

void Program::JoinRun() {
  // The lock keeps two callers from joining the same thread at once; the second finds it no longer
  // joinable.
  std::lock_guard lock(mu_);
  if (run_thread_.joinable()) run_thread_.join();
}

}  // namespace vexa::helper
