// Writes a known set of log lines the way the host does, for the log-file tests.
#include <string>

#include "host/diagnostics/log_files.h"

int main() {
  LogBootstrap("probe bootstrap before init");
  InitCrashLogger();
  LogNative("app", "probe tagged line");
  LogBootstrap(std::string(600, 'b').c_str());
  LogNative("core", std::string(1500, 'n').c_str());
  LogSehCode("FreeCString", 0xC0000005);
  LogNative(nullptr, "never written");
  LogBootstrap(nullptr);
  LogCrash("2026-01-01T00:00:00.000 [native/crash] probe crash line");
  return 0;
}
