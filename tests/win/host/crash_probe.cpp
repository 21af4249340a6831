// A host-like process that installs crash capture and then faults in the test library:
//   host_crash_probe null-write | null-call | chained-null-write
// "chained-..." installs an earlier top-level filter first; it ends the process with
// exit code 77 when it runs, so the test can tell that it was chained to.
#include <windows.h>

#include <cstring>

#include "host/diagnostics/log_files.h"

extern "C" {
__declspec(dllimport) void WriteThroughNull(int* target);
__declspec(dllimport) void CallThroughNull(void (*function)());
}

namespace {

LONG WINAPI EarlierFilter(EXCEPTION_POINTERS*) {
  LogBootstrap("earlier filter ran");
  ExitProcess(77);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* mode = argv[1];
  if (std::strncmp(mode, "chained-", 8) == 0) {
    SetUnhandledExceptionFilter(EarlierFilter);
    mode += 8;
  }
  InitCrashLogger();
  LogNative("app", "about to fault");
  if (std::strcmp(mode, "null-write") == 0) WriteThroughNull(nullptr);
  if (std::strcmp(mode, "null-call") == 0) CallThroughNull(nullptr);
  return 3;  // not reached when the fault happened
}
