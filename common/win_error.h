#pragma once
// Win32 error codes as error values: "<what>: <system message>" with the code kept.
#include <windows.h>

#include <string>

#include "common/error.h"

namespace vexa {

// The system's message for `code`, without the trailing period and line break
// ("error <code>" when the system has none).
std::string SystemMessage(DWORD code);

inline Error WinError(const std::string& what, DWORD code) { return Error{what + ": " + SystemMessage(code), code}; }

inline Error LastWinError(const std::string& what) { return WinError(what, GetLastError()); }

}  // namespace vexa
