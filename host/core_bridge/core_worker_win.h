#pragma once
#include "host/core_bridge/core_worker.h"

namespace vexa::core_bridge {

// The process's CoreWorker, created on first use. Each task runs under the fault guard;
// a structured exception or a language exception that escapes a task is logged with
// context "CoreWorker" and the worker goes on with the next task. Drained and joined at
// process exit (static clean-up).
CoreWorker& SharedCoreWorker();

}  // namespace vexa::core_bridge
