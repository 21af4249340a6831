#pragma once
// What the commands need from the service manager, for the one service this program is.
// The Windows binding is WindowsServiceControl (service_control_win.h); tests use a fake.
#include "common/error.h"

namespace vexa::helper {

enum class ServiceState { kStopped, kStartPending, kStopPending, kRunning, kContinuePending, kPausePending, kPaused };

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // The state of the installed service; an error when it is not installed or the
  // manager cannot be asked.
  virtual vexa::Result<ServiceState> Status() = 0;
  // Registers the service (and its event-log source); fails when it already exists.
  virtual vexa::Status Install() = 0;
  // Removes the registration (the event-log source stays; see RemoveEventSource).
  virtual vexa::Status Uninstall() = 0;
  // Removes the event-log source; a source that does not exist is not an error.
  virtual vexa::Status RemoveEventSource() = 0;
  virtual vexa::Status Start() = 0;
  // Asks the service to stop and waits until it has stopped.
  virtual vexa::Status Stop() = 0;
};

}  // namespace vexa::helper
