#include "helper/service/service_host_win.h"

#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/win/unique_handle.h"
#include "helper/logging/log.h"
#include "helper/platform/win_error.h"
#include "helper/service/shutdown_signals.h"

namespace vexa::helper {
namespace {

// The dispatcher calls back without a context pointer, so the running service's state
// lives here. Only one service runs per process.
struct ServiceContext {
  std::wstring name;
  Program* program = nullptr;
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  vexa::win::UniqueHandle stop_event;  // set by the control handler
  std::mutex mu;                       // guards status and outcome
  SERVICE_STATUS status{};
  vexa::Status outcome;
};
ServiceContext g_service;

// A stop reports progress this often, and promises the next report within the hint.
constexpr auto kStopProgressEvery = std::chrono::seconds(1);
constexpr DWORD kStopWaitHintMs = 10000;

void ReportState(DWORD state, DWORD exit_code = NO_ERROR) {
  std::lock_guard lock(g_service.mu);
  SERVICE_STATUS& s = g_service.status;
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = state == SERVICE_RUNNING ? (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN) : 0;
  s.dwWin32ExitCode = exit_code == NO_ERROR ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  s.dwServiceSpecificExitCode = exit_code;
  s.dwWaitHint = state == SERVICE_START_PENDING ? 30000 : state == SERVICE_STOP_PENDING ? kStopWaitHintMs : 0;
  if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) {
    ++s.dwCheckPoint;
  } else {
    s.dwCheckPoint = 0;
  }
  SetServiceStatus(g_service.status_handle, &s);
}

void RecordOutcome(const vexa::Status& status) {
  std::lock_guard lock(g_service.mu);
  if (g_service.outcome.ok() && !status.ok()) g_service.outcome = status;
}

DWORD WINAPI ControlHandler(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      SetEvent(g_service.stop_event.get());
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, wchar_t**) {
  g_service.status_handle = RegisterServiceCtrlHandlerExW(g_service.name.c_str(), ControlHandler, nullptr);
  if (!g_service.status_handle) {
    RecordOutcome(platform::WinError("register service control handler", GetLastError()));
    return;
  }
  ReportState(SERVICE_START_PENDING);
  if (auto started = g_service.program->Start(); !started.ok()) {
    RecordOutcome(started.error().Wrap("start"));
    ReportState(SERVICE_STOPPED, 1);
    return;
  }
  ReportState(SERVICE_RUNNING);
  WaitForSingleObject(g_service.stop_event.get(), INFINITE);
  ReportState(SERVICE_STOP_PENDING);
  // The stop may wait for a tunnel step to end: the manager (and whoever waits for the
  // stop through it, "uninstall", the setup) sees it advance meanwhile.
  vexa::win::UniqueHandle stop_done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::thread progress([done = stop_done.get()] {
    while (WaitForSingleObject(done, static_cast<DWORD>(std::chrono::milliseconds(kStopProgressEvery).count())) ==
           WAIT_TIMEOUT)
      ReportState(SERVICE_STOP_PENDING);
  });
  auto stopped = g_service.program->Stop();
  SetEvent(stop_done.get());
  progress.join();
  if (!stopped.ok()) RecordOutcome(stopped.error().Wrap("stop"));
  ReportState(SERVICE_STOPPED, stopped.ok() ? NO_ERROR : 1);
}

// True when the service manager (services.exe) started this process. Asking the
// dispatcher instead is not enough: outside the manager it may wait for a connection
// that never comes.
bool StartedByServiceManager() {
  vexa::win::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return false;
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  std::wstring parent_name;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32FirstW(snapshot.get(), &entry); ok; ok = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
  }
  if (parent == 0) return false;
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32FirstW(snapshot.get(), &entry); ok; ok = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == parent) parent_name = entry.szExeFile;
  }
  return _wcsicmp(parent_name.c_str(), L"services.exe") == 0;
}

vexa::Status RunInConsole(Program& program) {
  // Subscribe before starting so that an early Ctrl+C is not lost.
  auto signals = SubscribeShutdownSignals();
  if (auto started = program.Start(); !started.ok()) return started.error().Wrap("start");
  const std::string name = signals->Wait();
  Logf("console: %s received, stopping", name.c_str());
  if (auto stopped = program.Stop(); !stopped.ok()) return stopped.error().Wrap("stop");
  return vexa::Status::Ok();
}

}  // namespace

HostOutcome RunServiceHost(const std::wstring& name, Program& program) {
  g_service.name = name;
  g_service.program = &program;
  g_service.stop_event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!g_service.stop_event) return {HostMode::kService, platform::WinError("create stop event", GetLastError())};

  SERVICE_TABLE_ENTRYW table[] = {{g_service.name.data(), ServiceMain}, {nullptr, nullptr}};
  HostOutcome outcome;
  if (!StartedByServiceManager()) {
    outcome = {HostMode::kConsole, RunInConsole(program)};
  } else if (StartServiceCtrlDispatcherW(table)) {
    std::lock_guard lock(g_service.mu);
    outcome = {HostMode::kService, g_service.outcome};
  } else {
    outcome = {HostMode::kService, platform::LastWinError("connect to the service manager")};
  }
  g_service.stop_event.reset();
  return outcome;
}

}  // namespace vexa::helper
