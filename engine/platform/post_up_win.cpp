/*
 * Runs the post-up command through cmd.exe /c, found by full path in the system directory and
 * started without a console window, then blocks until it exits.
 */
#include <windows.h>

#include <string>

#include "common/utf.h"
#include "engine/platform/post_up.h"
#include "common/win/unique_handle.h"
#include "common/win_error.h"

namespace vexa::engine {

vexa::Status RunPostUpCommand(const std::string& command) {
  wchar_t system[MAX_PATH];
  UINT n = GetSystemDirectoryW(system, MAX_PATH);
  // A return of MAX_PATH or more means the buffer was too small and the path would be cut short.
  if (n == 0 || n >= MAX_PATH) return vexa::Error{"post-up: no system directory"};
  std::wstring shell = std::wstring(system) + L"\\cmd.exe";
  auto wide = vexa::Utf8ToWide(command);
  if (!wide) return vexa::Error{"post-up: command is not valid UTF-8"};
  // The command line's first token names the program again, because the child reads its argv[0]
  // from that token.
  std::wstring line = L"cmd.exe /c " + *wide;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it gets the string's writable buffer, not a
  // literal.
  if (!CreateProcessW(shell.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                      &pi)) {
    return vexa::LastWinError("post-up");
  }
  // Both handles close on every return below.
  const vexa::win::UniqueHandle process(pi.hProcess);
  const vexa::win::UniqueHandle thread(pi.hThread);
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.get(), &code);
  if (code != 0) return vexa::Error{"command exited with status " + std::to_string(code)};
  return {};
}

}  // namespace vexa::engine
