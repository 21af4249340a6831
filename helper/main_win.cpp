// vexahelper: the privileged service's command line.
//   vexahelper install              (re)install and start the service
//   vexahelper uninstall            stop and remove it
//   vexahelper daemon               run as the service (or from a console until Ctrl+C)
//   vexahelper daemon status        exit 0 when it runs, else "服务未运行" and exit 1
// Fatal errors go to standard error with exit status 1, whatever the log level.
#include <windows.h>
#include <shellapi.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "common/utf.h"
#include "helper/buildconfig/buildconfig.h"
#include "helper/runtime_files/resolve.h"
#include "helper/logging/event_log_win.h"
#include "helper/logging/logging.h"
#include "helper/service/program.h"
#include "helper/service/service_commands.h"
#include "helper/platform/system_library.h"
#include "helper/platform/win_error.h"
#include "helper/service/service_control_win.h"
#include "helper/service/program_trust_win.h"
#include "helper/service/service_host_win.h"
#include "helper/supervision/network_isolation_win.h"
#include "helper/supervision/uninstall_cleanup.h"

namespace {

// Flushes both streams first, since ExitProcess ends the process without the C++ exit sequence
// that would flush them.
[[noreturn]] void Finish(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Background threads (the clock synchronisation) may still run: end the process
  // without running static destructors under them.
  ExitProcess(static_cast<UINT>(code));
}

// Every fatal path ends here: the message goes to standard error and the exit status is 1,
// regardless of logging configuration.
[[noreturn]] void Fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  Finish(1);
}

void Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Bundles what install and uninstall need: a sleep for pauses, Print for output, a callable that
// runs RemoveAddedUwpLoopback over fresh WinNetworkIsolation and WinExemptionRecord objects, and a
// CheckProgramTrust call on the recorded executable.
vexa::helper::CommandEffects CommandEffects(const vexa::helper::ServiceRecord& record) {
  return {[](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }, Print,
          [] {
            vexa::helper::supervision::WinNetworkIsolation isolation;
            vexa::helper::supervision::WinExemptionRecord exemptions;
            return vexa::helper::supervision::RemoveAddedUwpLoopback(isolation, exemptions);
          },
          [program = record.executable] { return vexa::helper::CheckProgramTrust(program); }};
}

std::vector<std::string> Utf8Arguments() {
  int count = 0;
  // The arguments are re-read from the wide command line because main takes none.
  // CommandLineToArgvW allocates one block, which LocalFree releases.
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) Fatal("read the command line: " + vexa::helper::platform::WinError("split", GetLastError()).message);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) {
    auto arg = vexa::WideToUtf8(wide[i]);
    // Frees the array before Fatal, since Fatal never returns.
    if (!arg) {
      LocalFree(wide);
      Fatal("read the command line: argument " + std::to_string(i) + " is not valid text");
    }
    args.push_back(std::move(*arg));
  }
  LocalFree(wide);
  return args;
}

// Opens the event log first, so a failure to open it stops the program before the host runs. A
// host failure reaches the event log only in service mode; from a console it goes to standard
// error. Either way the exit status is 0.
int RunDaemon(const vexa::helper::ServiceRecord& record) {
  auto logger = vexa::helper::EventLogger::Open(record.name);
  if (!logger.ok()) Fatal(logger.error().message);
  vexa::helper::Program program(vexa::helper::ServiceSteps());
  vexa::helper::HostOutcome outcome = vexa::helper::RunServiceHost(record.name, program);
  if (!outcome.status.ok()) {
    if (outcome.mode == vexa::helper::HostMode::kService) {
      logger->Error(outcome.status.error().message);
    } else {
      std::fprintf(stderr, "error: %s\n", outcome.status.error().message.c_str());
    }
  }
  return 0;
}

}  // namespace

int main() {
  // A privileged program: libraries come from the system folder and our own folder only.
  if (auto restricted = vexa::helper::platform::RestrictDllSearch(); !restricted.ok()) {
    Fatal(restricted.error().message);
  }
  // Lets the console show the UTF-8 text written by Print and Fatal, including non-ASCII messages.
  SetConsoleOutputCP(CP_UTF8);

  auto record = vexa::helper::ServiceRecordOfThisProgram();
  if (!record.ok()) Fatal(record.error().message);
  // A product name that is blank after trimming stops the program before any command runs.
  if (vexa::text::TrimSpace(vexa::helper::buildconfig::ProductName).empty()) {
    Fatal(
        "product name was not set at build time: supply it in the build's per-environment settings "
        "(VEXA_HELPER_PRODUCT_NAME)");
  }
  vexa::helper::WindowsServiceControl service(*record);

  CLI::App app{"", "vexahelper"};
  app.set_version_flag("--version", "1.0");
  // At most one subcommand is accepted; with none, the help is printed below.
  app.require_subcommand(0, 1);
  std::string logLevelFlag;
  app.add_option("--log-level", logLevelFlag, "log verbosity: silent (default), info, debug; also HELPER_LOG_LEVEL");

  std::vector<std::string> daemon_args;
  CLI::App* daemon = app.add_subcommand("daemon", "daemon service");
  daemon->add_option("args", daemon_args);
  CLI::App* install = app.add_subcommand("install", "install service");
  CLI::App* uninstall = app.add_subcommand("uninstall", "uninstall service");
  // fallthrough lets options of the main app, such as --log-level, follow a subcommand, and
  // allow_extras keeps unrecognised arguments from failing the parse.
  for (CLI::App* command : {daemon, install, uninstall}) command->fallthrough()->allow_extras();

  std::vector<std::string> args = Utf8Arguments();
  std::vector<const char*> argv;
  // argv points into the strings held by args, so args must outlive the parse.
  for (const auto& arg : args) argv.push_back(arg.c_str());
  try {
    // CLI11 reports help and version requests as exceptions. Both exit through Finish with the
    // code from app.exit, and any other parse error is fatal.
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp& e) {
    Finish(app.exit(e));
  } catch (const CLI::CallForVersion& e) {
    Finish(app.exit(e));
  } catch (const CLI::ParseError& e) {
    Fatal(e.what());
  }

  // Before every command.
  vexa::helper::configureLogging(
      vexa::helper::resolveLogLevel(logLevelFlag, vexa::helper::runtime_files::CurrentEnvironment()));

  vexa::Status result;
  if (daemon->parsed()) {
    // Words after daemon, such as "status", go to DaemonWithArguments. A bare daemon runs the host
    // and exits with its code.
    if (!daemon_args.empty()) {
      result = vexa::helper::DaemonWithArguments(service, daemon_args);
    } else {
      Finish(RunDaemon(*record));
    }
  } else if (install->parsed()) {
    result = vexa::helper::InstallService(service, CommandEffects(*record));
  } else if (uninstall->parsed()) {
    result = vexa::helper::UninstallService(service, CommandEffects(*record));
    // Proxies are put back only after the uninstall succeeded.
    if (result.ok()) vexa::helper::supervision::PutBackProxiesAtUninstall();
  } else {
    Print(app.help());
  }
  if (!result.ok()) Fatal(result.error().message);
  Finish(0);
}
