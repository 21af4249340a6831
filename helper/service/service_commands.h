#pragma once
// The one-shot commands of the service's command line, over a ServiceControl. Each
// returns the error that ends the process (message on standard error, exit status 1).
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "helper/service/service_control.h"

namespace vexa::helper {

inline constexpr int kInstallTries = 5;
inline constexpr const char* kServiceNotRunning = "服务未运行";

struct CommandEffects {
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void(std::string_view)> print;  // standard output
  // "uninstall": takes back the loopback exemptions the service added (empty: none).
  std::function<vexa::Status()> remove_added_loopback_exemptions;
  // "install": whether the program may be registered to run as LocalSystem (only
  // SYSTEM, Administrators and TrustedInstaller can change it); empty: not checked.
  std::function<vexa::Status()> program_trusted;
};

// "install": refuses a program that accounts other than SYSTEM, Administrators and
// TrustedInstaller can change ("install refused: ..."), and otherwise removes an
// existing registration (stopping it first), installs with up to five tries (pausing n
// seconds after failed try n), starts, prints the success line.
vexa::Status InstallService(ServiceControl& service, const CommandEffects& effects);

// "uninstall": stops (result ignored), takes back the loopback exemptions the service
// added, removes, prints the success line. Once the service is deleted the command
// succeeds: a failed removal of its event-log source or of the exemptions is logged as a
// warning, not reported as a failed uninstall.
vexa::Status UninstallService(ServiceControl& service, const CommandEffects& effects);

// "daemon" with arguments: only "status" does something; it succeeds quietly while the
// service runs and fails with "服务未运行" otherwise.
vexa::Status DaemonWithArguments(ServiceControl& service, const std::vector<std::string>& args);

}  // namespace vexa::helper
