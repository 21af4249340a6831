/*
 * Turns a Win32 error code into readable UTF-8 text by asking the system for its message and
 * trimming the tail.
 */
#include "common/win_error.h"

#include "common/utf.h"

namespace vexa {

std::string SystemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n ? std::wstring(buffer, n) : std::wstring();
  if (buffer) LocalFree(buffer);
  // Strips trailing line breaks, spaces and periods, so the text reads cleanly after "<what>: " in
  // WinError.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.'))
    text.pop_back();
  return text.empty() ? "error " + std::to_string(code) : WideToUtf8(text).value_or("?");
}

}  // namespace vexa
