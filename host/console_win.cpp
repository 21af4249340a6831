/*
 * Start-up helpers for console output and the current directory, each independent of the others.
 */
#include "host/console_win.h"

#include <windows.h>

#include <flutter_windows.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "host/diagnostics/log_paths.h"

namespace vexa::host {

void ConsoleEcho(const char* text) {
  if (text == nullptr) return;
  if (GetStdHandle(STD_ERROR_HANDLE) == INVALID_HANDLE_VALUE) return;
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
}

void SetUpConsole(bool own_console) {
  // AllocConsole fails when the process already has a console. AttachConsole fails when the parent
  // has none, and then nothing is redirected.
  BOOL attached = own_console ? AllocConsole() : AttachConsole(ATTACH_PARENT_PROCESS);
  if (!attached) return;
  FILE* stream = nullptr;
  // Reopening on CONOUT$ points the C streams at the console just obtained; otherwise they would
  // keep the handles the process started with.
  freopen_s(&stream, "CONOUT$", "w", stdout);
  freopen_s(&stream, "CONOUT$", "w", stderr);
  std::ios::sync_with_stdio();
  // The engine keeps its own output streams, which are told to pick up the reopened ones.
  FlutterDesktopResyncOutputStreams();
}

bool SetWorkingDirectoryToExecutableDir() {
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // A length equal to MAX_PATH means the path was cut short, so it is rejected.
  if (length == 0 || length >= MAX_PATH) return false;
  auto folder = FolderOf(std::wstring_view(path, length));
  return folder && SetCurrentDirectoryW(folder->c_str());
}

}  // namespace vexa::host
