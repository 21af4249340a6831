#pragma once
// Win32 error codes as error values: "<what>: <system message>" with the code kept.
#include <windows.h>

#include <string>

#include "common/error.h"

namespace helper::platform {

// The system's message for `code`, without the trailing period and line break.
std::string SystemMessage(DWORD code);

inline vexa::Error WinError(const std::string& what, DWORD code) {
  return vexa::Error{what + ": " + SystemMessage(code), code};
}

inline vexa::Error LastWinError(const std::string& what) { return WinError(what, GetLastError()); }

}  // namespace helper::platform
