// Console control events feed the fan-out. The handler claims an event (so the default
// handler does not end the process) only while somebody listens.
#include <windows.h>

#include <mutex>

#include "helper/service/shutdown_signals_platform.h"

namespace vexa::helper {
namespace {

const char* SignalName(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return "interrupt";
    case CTRL_CLOSE_EVENT:
      return "hangup";
    default:
      return "terminated";  // CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT
  }
}

BOOL WINAPI OnConsoleControl(DWORD event) { return DeliverShutdownSignal(SignalName(event)) ? TRUE : FALSE; }

}  // namespace

void InstallShutdownSignalSource() {
  static std::once_flag once;
  std::call_once(once, [] { SetConsoleCtrlHandler(OnConsoleControl, TRUE); });
}

}  // namespace vexa::helper
