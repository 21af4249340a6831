#pragma once
#include "host/core_bridge/core_worker.h"

namespace vexa::core_bridge {

// The process's CoreWorker, created on first use. Each task runs under the fault guard;
// a structured exception or a language exception that escapes a task is logged with
// context "CoreWorker" and the worker goes on with the next task. The host stops it with
// StopCoreWorkerWithin once its window is gone; a process that never did (a test
// program) has it drained and joined by the static clean-up at exit.
CoreWorker& SharedCoreWorker();

// For the end of the process, once the main window is gone: drops the queued jobs and
// waits up to `grace` for the one in flight. False when a core call still runs then; the
// caller ends the process without the exit clean-up, which would wait for it.
bool StopCoreWorkerWithin(std::chrono::milliseconds grace);

// How long the end of the process waits for a core call in flight.
inline constexpr std::chrono::seconds kCoreExitGrace{3};

}  // namespace vexa::core_bridge
