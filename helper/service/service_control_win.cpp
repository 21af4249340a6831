#include "helper/service/service_control_win.h"

#include <chrono>
#include <thread>

#include "common/utf.h"
#include "helper/buildconfig/buildconfig.h"
#include "helper/logging/event_log_win.h"
#include "helper/platform/win_error.h"

namespace helper {
namespace {

constexpr auto kStopTimeout = std::chrono::seconds(20);
constexpr auto kStopPoll = std::chrono::milliseconds(50);

vexa::Result<ScHandle> openManager(DWORD access) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, access));
  if (!scm) return platform::WinError("connect to the service manager", GetLastError());
  return scm;
}

ServiceState stateOf(DWORD state) {
  switch (state) {
    case SERVICE_START_PENDING: return ServiceState::kStartPending;
    case SERVICE_STOP_PENDING: return ServiceState::kStopPending;
    case SERVICE_RUNNING: return ServiceState::kRunning;
    case SERVICE_CONTINUE_PENDING: return ServiceState::kContinuePending;
    case SERVICE_PAUSE_PENDING: return ServiceState::kPausePending;
    case SERVICE_PAUSED: return ServiceState::kPaused;
    default: return ServiceState::kStopped;
  }
}

vexa::Result<SERVICE_STATUS_PROCESS> queryStatus(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                            &needed)) {
    return platform::WinError("query service status", GetLastError());
  }
  return status;
}

std::wstring widen(const char* text) { return vexa::Utf8ToWide(text).value_or(std::wstring()); }

std::string narrow(const std::wstring& text) { return vexa::WideToUtf8(text).value_or("?"); }

}  // namespace

vexa::Result<ServiceRecord> serviceRecordOfThisProgram() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return platform::WinError("find the program's path", GetLastError());
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  return ServiceRecord{widen(buildconfig::ServiceName), widen(buildconfig::ServiceDisplayName),
                       widen(buildconfig::ServiceDescription), path, L"daemon"};
}

vexa::Result<ScHandle> WindowsServiceControl::openService(DWORD access) {
  auto scm = openManager(SC_MANAGER_CONNECT);
  if (!scm.ok()) return scm.error();
  ScHandle service(OpenServiceW(scm->get(), record_.name.c_str(), access));
  if (!service) {
    DWORD code = GetLastError();
    if (code == ERROR_SERVICE_DOES_NOT_EXIST) return vexa::Error{"the service is not installed", code};
    return platform::WinError("open service " + narrow(record_.name), code);
  }
  return service;
}

vexa::Result<ServiceState> WindowsServiceControl::Status() {
  auto service = openService(SERVICE_QUERY_STATUS);
  if (!service.ok()) return service.error();
  auto status = queryStatus(service->get());
  if (!status.ok()) return status.error();
  return stateOf(status->dwCurrentState);
}

vexa::Status WindowsServiceControl::Install() {
  auto scm = openManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (!scm.ok()) return scm.error();
  {
    ScHandle existing(OpenServiceW(scm->get(), record_.name.c_str(), SERVICE_QUERY_STATUS));
    if (existing) return vexa::Error{"service " + narrow(record_.name) + " already exists", ERROR_SERVICE_EXISTS};
  }
  // The path is quoted so that a folder name with blanks cannot make the manager run a
  // different program.
  const std::wstring command = L"\"" + record_.executable + L"\" " + record_.arguments;
  ScHandle service(CreateServiceW(scm->get(), record_.name.c_str(), record_.displayName.c_str(),
                                  SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                  SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr, nullptr,
                                  nullptr));
  if (!service) return platform::WinError("create service " + narrow(record_.name), GetLastError());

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
  if (auto source = installEventSource(record_.name); !source.ok()) return undo(source.error());
  return vexa::Status::Ok();
}

vexa::Status WindowsServiceControl::Uninstall() {
  auto service = openService(DELETE);
  if (!service.ok()) return service.error();
  if (!DeleteService(service->get())) return platform::WinError("delete service " + narrow(record_.name), GetLastError());
  return vexa::Status::Ok();
}

vexa::Status WindowsServiceControl::RemoveEventSource() { return removeEventSource(record_.name); }

vexa::Status WindowsServiceControl::Start() {
  auto service = openService(SERVICE_START);
  if (!service.ok()) return service.error();
  if (!StartServiceW(service->get(), 0, nullptr)) {
    return platform::WinError("start service " + narrow(record_.name), GetLastError());
  }
  return vexa::Status::Ok();
}

vexa::Status WindowsServiceControl::Stop() {
  auto service = openService(SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (!service.ok()) return service.error();
  SERVICE_STATUS status{};
  if (!ControlService(service->get(), SERVICE_CONTROL_STOP, &status)) {
    return platform::WinError("stop service " + narrow(record_.name), GetLastError());
  }
  const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  for (;;) {
    auto current = queryStatus(service->get());
    if (!current.ok()) return current.error();
    if (current->dwCurrentState == SERVICE_STOPPED) return vexa::Status::Ok();
    if (std::chrono::steady_clock::now() >= deadline) {
      return vexa::Error{"stop service " + narrow(record_.name) + ": still running after 20 s"};
    }
    std::this_thread::sleep_for(kStopPoll);
  }
}

}  // namespace helper
