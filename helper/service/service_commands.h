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

namespace helper {

inline constexpr int kInstallTries = 5;
inline constexpr const char* kServiceNotRunning = "服务未运行";

struct CommandEffects {
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void(std::string_view)> print;  // standard output
};

// "install": removes an existing registration (stopping it first), installs with up to
// five tries (pausing n seconds after failed try n), starts, prints the success line.
vexa::Status installService(ServiceControl& service, const CommandEffects& effects);

// "uninstall": stops (result ignored), removes, prints the success line. Once the service
// is deleted the command succeeds: a failed removal of its event-log source is logged as a
// warning, not reported as a failed uninstall.
vexa::Status uninstallService(ServiceControl& service, const CommandEffects& effects);

// "daemon" with arguments: only "status" does something; it succeeds quietly while the
// service runs and fails with "服务未运行" otherwise.
vexa::Status daemonWithArguments(ServiceControl& service, const std::vector<std::string>& args);

}  // namespace helper
