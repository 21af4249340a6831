/*
 * Implements the per-thread fault flag and the guarded Startup and text-taking calls on top of
 * GuardSeh. Each fault is logged through the native log.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/core_bridge/core_calls.h"
#include "host/core_bridge/core_exports.h"
#include "host/diagnostics/log_files.h"

namespace vexa::core_bridge {

namespace {

// Declared thread_local, so a fault on one thread is never seen by a call on another.
thread_local bool t_core_fault = false;

// "<prefix> ptr=" and the pointer as 16 upper-case hexadecimal digits.
void LogPointer(const char* prefix, const void* ptr) {
  char message[96];
  std::snprintf(message, sizeof message, "%s ptr=%016llX", prefix,
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(ptr)));
  LogNative("core", message);
}

}  // namespace

bool CoreCallFaulted() { return t_core_fault; }
void SetCoreCallFaulted(bool faulted) { t_core_fault = faulted; }
void ReportCoreFault(const char* context, unsigned long code) { LogSehCode(context, code); }

bool GuardedStartup(const char* data_folder, const char* device_info) {
  // The flag is cleared before the export check, so a missing Startup returns false with the flag
  // clear, unlike a fault.
  SetCoreCallFaulted(false);
  StartupFn startup = TheCoreExports().Startup;
  if (startup == nullptr) return false;
  SehOutcome outcome = GuardSeh([&] { startup(data_folder, device_info); });
  if (outcome.faulted) {
    SetCoreCallFaulted(true);
    ReportCoreFault("Startup", outcome.code);
    return false;
  }
  return true;
}

std::string TakeCString(char* text) {
  if (text == nullptr) return {};
  char* dup = nullptr;
  // The copy runs under the guard because the pointer comes from the core and may not be readable.
  // After a fault the text is not handed back to FreeCString.
  SehOutcome copied = GuardSeh([&] { dup = _strdup(text); });
  if (copied.faulted) {
    LogPointer("TakeCString.dup", text);
    LogSehCode("TakeCString.dup", copied.code);
    return {};
  }
  // A null duplicate (the allocation failed) returns "" without releasing the core's text.
  if (dup == nullptr) return {};
  std::string copy(dup);
  std::free(dup);
  FreeCStringFn release = TheCoreExports().FreeCString;
  // The text is released only for a non-empty copy and a present FreeCString. A fault during
  // release is logged, and the copy, already taken, is still returned.
  if (!copy.empty() && release != nullptr) {
    SehOutcome freed = GuardSeh([&] { release(text); });
    if (freed.faulted) {
      LogPointer("TakeCString.free", text);
      LogSehCode("FreeCString", freed.code);
    }
  }
  return copy;
}

}  // namespace vexa::core_bridge
