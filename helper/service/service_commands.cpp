#include "helper/service/service_commands.h"

#include "helper/logging/log.h"

namespace vexa::helper {

using std::chrono::milliseconds;
using std::chrono::seconds;

vexa::Status InstallService(ServiceControl& service, const CommandEffects& effects) {
  // Before anything is touched: a refused program leaves the registration as it was.
  if (effects.program_trusted) {
    if (vexa::Status trusted = effects.program_trusted(); !trusted) return trusted.error().Wrap("install refused");
  }
  // An old registration goes first. Its status, stop and removal may all fail (for
  // example when nothing is installed); the installation below decides.
  auto state = service.Status();
  if (state.ok()) {
    if (*state == ServiceState::kRunning) {
      (void)service.Stop();
      effects.sleep(milliseconds(500));
    }
    (void)service.Uninstall();
    effects.sleep(seconds(1));
  }

  vexa::Status installed = vexa::Error{"no attempt made"};
  for (int attempt = 1; attempt <= kInstallTries; ++attempt) {
    installed = service.Install();
    if (installed.ok()) break;
    effects.sleep(seconds(attempt));
  }
  if (!installed.ok()) return installed.error().Wrap("install failed after retries");

  if (auto started = service.Start(); !started.ok()) return started.error().Wrap("start failed");
  effects.print("✅ service installed and started\n");
  return vexa::Status::Ok();
}

vexa::Status UninstallService(ServiceControl& service, const CommandEffects& effects) {
  (void)service.Stop();
  // With the service stopped nothing adds exemptions again.
  if (effects.remove_added_loopback_exemptions) {
    if (vexa::Status removed = effects.remove_added_loopback_exemptions(); !removed)
      LogLine("warning: the loopback exemptions the service added were not removed: " + removed.error().message);
  }
  if (auto removed = service.Uninstall(); !removed.ok()) return removed.error().Wrap("uninstall failed");
  if (auto source = service.RemoveEventSource(); !source.ok())
    LogLine("warning: the service was removed but its event-log source was not: " + source.error().message);
  effects.print("✅ service stopped and uninstalled\n");
  return vexa::Status::Ok();
}

vexa::Status DaemonWithArguments(ServiceControl& service, const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "status") return vexa::Status::Ok();
  auto state = service.Status();
  if (!state.ok()) return state.error();
  if (*state != ServiceState::kRunning) return vexa::Error{kServiceNotRunning};
  return vexa::Status::Ok();
}

}  // namespace vexa::helper
