#include "helper/service/program.h"

#include "common/thread_name.h"
#include "helper/logging/log.h"

namespace vexa::helper {

Program::~Program() { joinRun(); }

vexa::Status Program::Start() {
  joinRun();  // a restart after a stop
  if (steps_.checkProgram) {
    if (vexa::Status trusted = steps_.checkProgram(); !trusted) {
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
  steps_.syncTime();
  steps_.startSupervisor();
}

vexa::Status Program::Stop() {
  joinRun();
  LogLine("service stopping");
  steps_.stopSupervisor();
  return vexa::Status::Ok();
}

void Program::joinRun() {
  std::lock_guard lock(mu_);
  if (run_thread_.joinable()) run_thread_.join();
}

}  // namespace vexa::helper
