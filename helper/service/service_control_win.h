#pragma once
// The service manager binding: registers, starts, stops, removes and queries this
// program's service, and its event-log source.
//
// Registration: own process, automatic start, the manager's default account
// (LocalSystem), command line = the quoted path of this executable followed by
// " daemon", restart after a crash (ServiceRecovery), the description, and an event-log
// source of the same name in the Application log. A stop is waited for as long as the
// service reports progress (StopWait).
#include <windows.h>

#include <string>

#include "common/win/unique_handle.h"
#include "helper/service/service_control.h"

namespace vexa::helper {

struct ServiceRecord {
  std::wstring name;
  std::wstring display_name;
  std::wstring description;
  std::wstring executable;  // full path of the program the manager runs
  std::wstring arguments;   // "daemon"
};

// The record of this build and this executable.
vexa::Result<ServiceRecord> ServiceRecordOfThisProgram();

using ScHandle = vexa::win::UniqueServiceHandle;

class WindowsServiceControl final : public ServiceControl {
 public:
  explicit WindowsServiceControl(ServiceRecord record) : record_(std::move(record)) {}

  vexa::Result<ServiceState> Status() override;
  vexa::Status Install() override;
  vexa::Status Uninstall() override;
  vexa::Status RemoveEventSource() override;
  vexa::Status Start() override;
  vexa::Status Stop() override;

 private:
  vexa::Result<ScHandle> OpenServiceHandle(DWORD access);

  ServiceRecord record_;
};

}  // namespace vexa::helper
