#pragma once
// Guarded calls into the core and taking ownership of its result texts. Used only on the
// CoreWorker thread (the monitor's notification task runs there too).
//
// The core fault flag is per thread: it is cleared by every guarded call and set when
// that call ended in a structured exception, so one fault never leaks into the next job.
#include <string>

#include "host/core_bridge/seh_guard.h"

namespace vexa::core_bridge {

bool CoreCallFaulted();
void SetCoreCallFaulted(bool faulted);
// Logs a fault of a guarded call ("<context> SEH code=0x...").
void ReportCoreFault(const char* context, unsigned long code);

// Calls `export_fn(args...)` under the fault guard. A null entry (an optional export the
// core lacks) returns null without calling anything. A fault sets the flag, is logged
// with `context`, and returns null.
template <typename Fn, typename... Args>
char* GuardedCoreCall(const char* context, Fn export_fn, Args... args) {
  SetCoreCallFaulted(false);
  if (export_fn == nullptr) return nullptr;
  char* result = nullptr;
  SehOutcome outcome = GuardSeh([&] { result = export_fn(args...); });
  if (outcome.faulted) {
    SetCoreCallFaulted(true);
    ReportCoreFault(context, outcome.code);
    return nullptr;
  }
  return result;
}

// Calls the core's Startup under the guard; false when it faulted (flag set, logged).
bool GuardedStartup(const char* data_folder, const char* device_info);

// Copies a core text and hands it back through FreeCString (never an empty one). Null
// gives "". A text that cannot be read gives "" and is not released; a fault inside
// FreeCString is logged and the copy is still returned.
std::string TakeCString(char* text);

}  // namespace vexa::core_bridge
