/*
 * Binds ServiceControl to the Windows service manager for the service named in record_;
 * ServiceRecordOfThisProgram builds such a record from the build configuration and the running
 * program's path. Each operation opens the manager and the service afresh with only the access it
 * needs. Install creates the service and then sets its description, recovery actions and event-log
 * source, deleting the new service when any of those fails. Stop sends the stop control and polls
 * the status until StopWait says it has stopped or gives up.
 */
#include "helper/service/service_control_win.h"

#include <chrono>
#include <thread>
#include <vector>

#include "common/utf.h"
#include "helper/buildconfig/buildconfig.h"
#include "helper/logging/event_log_win.h"
#include "helper/platform/win_error.h"
#include "helper/service/service_recovery.h"
#include "helper/service/stop_wait.h"

namespace vexa::helper {
namespace {

// Stop re-reads the status this often between StopWait verdicts.
constexpr auto kStopPoll = std::chrono::milliseconds(50);

vexa::Result<ScHandle> OpenManager(DWORD access) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, access));
  if (!scm) return platform::WinError("connect to the service manager", GetLastError());
  return scm;
}

ServiceState StateOf(DWORD state) {
  switch (state) {
    case SERVICE_START_PENDING:
      return ServiceState::kStartPending;
    case SERVICE_STOP_PENDING:
      return ServiceState::kStopPending;
    case SERVICE_RUNNING:
      return ServiceState::kRunning;
    case SERVICE_CONTINUE_PENDING:
      return ServiceState::kContinuePending;
    case SERVICE_PAUSE_PENDING:
      return ServiceState::kPausePending;
    case SERVICE_PAUSED:
      return ServiceState::kPaused;
    default:
      // SERVICE_STOPPED and any state not listed read as kStopped.
      return ServiceState::kStopped;
  }
}

vexa::Result<SERVICE_STATUS_PROCESS> QueryStatus(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                            &needed)) {
    return platform::WinError("query service status", GetLastError());
  }
  return status;
}

std::wstring Widen(const char* text) { return vexa::Utf8ToWide(text).value_or(std::wstring()); }

std::string Narrow(const std::wstring& text) { return vexa::WideToUtf8(text).value_or("?"); }

}  // namespace

vexa::Result<ServiceRecord> ServiceRecordOfThisProgram() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    // When the path does not fit, GetModuleFileNameW truncates it and returns the buffer size, so
    // the buffer doubles until n is below it: a 300-character path fails at 260 and fits at 520.
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return platform::WinError("find the program's path", GetLastError());
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  // The manager will run this program with the argument "daemon".
  return ServiceRecord{Widen(buildconfig::ServiceName), Widen(buildconfig::ServiceDisplayName),
                       Widen(buildconfig::ServiceDescription), path, L"daemon"};
}

vexa::Result<ScHandle> WindowsServiceControl::OpenServiceHandle(DWORD access) {
  auto scm = OpenManager(SC_MANAGER_CONNECT);
  if (!scm.ok()) return scm.error();
  ScHandle service(OpenServiceW(scm->get(), record_.name.c_str(), access));
  if (!service) {
    DWORD code = GetLastError();
    // A missing service gets its own message and keeps the code, rather than the generic open
    // failure.
    if (code == ERROR_SERVICE_DOES_NOT_EXIST) return vexa::Error{"the service is not installed", code};
    return platform::WinError("open service " + Narrow(record_.name), code);
  }
  return service;
}

vexa::Result<ServiceState> WindowsServiceControl::Status() {
  auto service = OpenServiceHandle(SERVICE_QUERY_STATUS);
  if (!service.ok()) return service.error();
  auto status = QueryStatus(service->get());
  if (!status.ok()) return status.error();
  return StateOf(status->dwCurrentState);
}

vexa::Status WindowsServiceControl::Install() {
  auto scm = OpenManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (!scm.ok()) return scm.error();
  {
    // An existing registration ends Install before anything is created; the handle only lives for
    // this check.
    ScHandle existing(OpenServiceW(scm->get(), record_.name.c_str(), SERVICE_QUERY_STATUS));
    if (existing) return vexa::Error{"service " + Narrow(record_.name) + " already exists", ERROR_SERVICE_EXISTS};
  }
  // The path is quoted so that a folder name with blanks cannot make the manager run a
  // different program.
  const std::wstring command = L"\"" + record_.executable + L"\" " + record_.arguments;
  ScHandle service(CreateServiceW(scm->get(), record_.name.c_str(), record_.display_name.c_str(), SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(),
                                  nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) return platform::WinError("create service " + Narrow(record_.name), GetLastError());

  // undo deletes the service just created so a failed configuration step leaves no half-configured
  // registration; the result of the deletion is ignored and the first error is returned.
  auto undo = [&](vexa::Error error) -> vexa::Status {
    DeleteService(service.get());
    return error;
  };
  if (!record_.description.empty()) {
    SERVICE_DESCRIPTIONW description{const_cast<wchar_t*>(record_.description.c_str())};
    if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &description)) {
      return undo(platform::WinError("set service description", GetLastError()));
    }
  }
  // A crash restarts the service (ServiceRecovery).
  const ServiceRecovery recovery = ServiceRecoveryPlan();
  std::vector<SC_ACTION> actions;
  // Each restart_after delay becomes one restart action, in order; the manager reads an action's
  // delay in milliseconds and the reset period in seconds.
  for (auto delay : recovery.restart_after) actions.push_back({SC_ACTION_RESTART, static_cast<DWORD>(delay.count())});
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = static_cast<DWORD>(recovery.reset_period.count());
  failure.cActions = static_cast<DWORD>(actions.size());
  // failure only points into actions, which stays alive until ChangeServiceConfig2W has returned.
  failure.lpsaActions = actions.data();
  if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    return undo(platform::WinError("set service recovery", GetLastError()));
  }
  // The event-log source comes last, so a failure here also removes the registration.
  if (auto source = InstallEventSource(record_.name); !source.ok()) return undo(source.error());
  return vexa::Status::Ok();
}

vexa::Status WindowsServiceControl::Uninstall() {
  auto service = OpenServiceHandle(DELETE);
  if (!service.ok()) return service.error();
  if (!DeleteService(service->get()))
    return platform::WinError("delete service " + Narrow(record_.name), GetLastError());
  return vexa::Status::Ok();
}

vexa::Status WindowsServiceControl::RemoveEventSource() { return helper::RemoveEventSource(record_.name); }

vexa::Status WindowsServiceControl::Start() {
  auto service = OpenServiceHandle(SERVICE_START);
  if (!service.ok()) return service.error();
  if (!StartServiceW(service->get(), 0, nullptr)) {
    return platform::WinError("start service " + Narrow(record_.name), GetLastError());
  }
  return vexa::Status::Ok();
}

vexa::Status WindowsServiceControl::Stop() {
  // Query access is asked for beside stop so the same handle can poll the status afterwards.
  auto service = OpenServiceHandle(SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (!service.ok()) return service.error();
  SERVICE_STATUS status{};
  // A stop the manager refuses, for example for a service that is not running, returns at once
  // without waiting.
  if (!ControlService(service->get(), SERVICE_CONTROL_STOP, &status)) {
    return platform::WinError("stop service " + Narrow(record_.name), GetLastError());
  }
  // StopWait gets the state, checkpoint and wait hint of each poll with the time it was read, and
  // alone decides when polling ends; this loop has no limit of its own.
  StopWait wait(std::chrono::steady_clock::now());
  for (;;) {
    auto current = QueryStatus(service->get());
    if (!current.ok()) return current.error();
    const StopProgress progress{StateOf(current->dwCurrentState), current->dwCheckPoint,
                                std::chrono::milliseconds(current->dwWaitHint)};
    switch (wait.Observe(progress, std::chrono::steady_clock::now())) {
      case StopWait::Verdict::kStopped:
        return vexa::Status::Ok();
      case StopWait::Verdict::kGiveUp:
        return vexa::Error{"stop service " + Narrow(record_.name) + ": still running and no longer reporting progress"};
      case StopWait::Verdict::kWait:
        break;
    }
    std::this_thread::sleep_for(kStopPoll);
  }
}

}  // namespace vexa::helper
