// vexaapp's entry point: prepares the process, checks the install folder, makes sure
// only one instance runs, and runs the main window's message loop.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <flutter/dart_project.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/utf.h"
#include "host/close_request_watch_win.h"
#include "host/command_line.h"
#include "host/console_win.h"
#include "host/core_bridge/core_worker_win.h"
#include "host/diagnostics/log_files.h"
#include "host/flutter_window.h"
#include "host/install_folder_win.h"
#include "host/os_integration/channels.h"
#include "host/single_instance_win.h"
#include "host/startup_texts.h"
#include "host/user_prompt_win.h"
#include "host/window_placement_win.h"

namespace {

using namespace vexa::host;

// The arguments after the program name, as the system splits the command line.
std::vector<std::wstring> CommandLineArguments() {
  std::vector<std::wstring> arguments;
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (argv == nullptr) return arguments;
  for (int i = 1; i < count; ++i) arguments.emplace_back(argv[i]);
  LocalFree(argv);
  return arguments;
}

// Entry-point arguments of the UI: UTF-8, an argument that is not valid UTF-16 empty.
std::vector<std::string> ToUtf8(const std::vector<std::wstring>& arguments) {
  std::vector<std::string> converted;
  for (const auto& argument : arguments) converted.push_back(vexa::WideToUtf8(argument).value_or(""));
  return converted;
}

void InitializeCom() {
  HRESULT result = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(result)) {
    char line[64];
    std::snprintf(line, sizeof line, "CoInitializeEx failed hr=0x%lx", static_cast<unsigned long>(result));
    LogBootstrap(line);
  } else {
    LogBootstrap("CoInitializeEx ok");
  }
}

void RunMessageLoop() {
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

int RunHost() {
  LogBootstrap("wWinMain enter");

  const std::vector<std::wstring> arguments = CommandLineArguments();
  SetUpConsole(WantsOwnConsole(arguments));

  LogBootstrap(SetWorkingDirectoryToExecutableDir() ? "working directory set to executable dir"
                                                    : "SetWorkingDirectoryToExecutableDir failed");
  InitializeCom();

  InitCrashLogger();
  LogBootstrap("InitCrashLogger done");

  // Only the instance that owns the mutex repairs leftover proxy settings: a second
  // launch must not undo the running instance's proxy or take its backup. The repair
  // comes before the install-folder check, so that a host whose folder lost a file (an
  // antivirus quarantine, a half-failed update) still puts back a proxy that a crash
  // left behind before it gives up.
  if (!ClaimSingleInstance()) return 0;
  ClearSystemProxyOnLaunch();

  RunPreflightDiagnostics();

  if (!InstallFolderComplete()) {
    LogNative("app", "bundle incomplete: run vexaapp.exe from its install folder");
    ConsoleEcho("bundle incomplete: run vexaapp.exe from its install folder");
    ShowStartupError(kBundleIncompleteText);
    FinishProxyStoreWork();
    return 1;
  }

  flutter::DartProject project(L"data");
  project.set_dart_entrypoint_arguments(ToUtf8(arguments));

  const WindowSize size = InitialWindowSizeForScreen();
  FlutterWindow window(project);

  LogNative("app", "creating main window");
  LogBootstrap("creating main window");
  ConsoleEcho("[vexaapp] creating main window");

  int exit_code = 0;
  if (window.Create(kWindowTitle, {kWindowOriginX, kWindowOriginY}, {size.width, size.height})) {
    LogNative("app", "main window created");
    ConsoleEcho("[vexaapp] main window created");
    window.SetQuitOnClose(true);
    WatchForCloseRequests(window.GetHandle());
    RunMessageLoop();
    // The window is gone: queued core jobs are dropped and the one in flight gets a few
    // seconds. A core call that hangs past that must not leave a windowless process
    // behind (the next launch would find the mutex taken and no window), so the process
    // then ends at once, without the exit clean-up that would wait for the call.
    if (!vexa::core_bridge::StopCoreWorkerWithin(vexa::core_bridge::kCoreExitGrace)) {
      LogNative("app", "core call still running after the window closed; ending the process");
      CoUninitialize();
      TerminateProcess(GetCurrentProcess(), 0);
    }
    CoUninitialize();
  } else {
    LogNative("app", "window.Create failed");
    ConsoleEcho("window.Create failed");
    ShowStartupError(kWindowCreateFailedText);
    exit_code = 1;
  }
  return exit_code;  // the window object is destroyed on the way out
}

}  // namespace

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) { return RunHost(); }
