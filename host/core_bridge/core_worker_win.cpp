#include "host/core_bridge/core_worker_win.h"

#include "host/core_bridge/seh_guard.h"
#include "host/diagnostics/log_files.h"

namespace vexa::core_bridge {

namespace {

// Every core call inside a task has a guard of its own, so what reaches this one comes
// from the host's own job code. Its C++ exceptions unwind normally (destructors run) to
// the catch below, which logs them with the code they are raised with.
void RunTaskGuarded(CoreWorker::Task& task) {
  try {
    SehOutcome outcome = GuardSeh([&] { task(); }, OwnLanguageExceptions::kPassThrough);
    if (outcome.faulted) LogSehCode("CoreWorker", outcome.code);
  } catch (...) {
    LogSehCode("CoreWorker", kGccThrowCode);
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

bool StopCoreWorkerWithin(std::chrono::milliseconds grace) { return SharedCoreWorker().StopWithin(grace); }

}  // namespace vexa::core_bridge
