#include "host/core_bridge/core_worker_win.h"

#include "host/core_bridge/seh_guard.h"
#include "host/diagnostics/log_files.h"

namespace vexa::core_bridge {

namespace {

// The code a C++ exception is raised with in this build (GCC's "GCC" marker), logged
// when one escapes a task.
constexpr unsigned long kLanguageExceptionCode = 0x20474343;

void RunTaskGuarded(CoreWorker::Task& task) {
  try {
    SehOutcome outcome = GuardSeh([&] { task(); });
    if (outcome.faulted) LogSehCode("CoreWorker", outcome.code);
  } catch (...) {
    LogSehCode("CoreWorker", kLanguageExceptionCode);
  }
}

}  // namespace

CoreWorker& SharedCoreWorker() {
  // The worker object is never destroyed, so a detached monitor thread that posts during
  // process exit finds it shut down rather than gone; the holder drains and joins it.
  static CoreWorker* worker = new CoreWorker(RunTaskGuarded);
  static struct DrainAtExit {
    ~DrainAtExit() { worker->Shutdown(); }
  } drain_at_exit;
  return *worker;
}

}  // namespace vexa::core_bridge
