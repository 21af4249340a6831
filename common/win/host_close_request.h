#pragma once
// How a setup or uninstall asks every running host to close, in every Windows session:
// it raises a counter in the machine's registry, which only administrators and SYSTEM can
// write, and every host watches that value and closes its window when it changes. A
// window message cannot do this (the setup finds no window in another user's session),
// and a named object could be created first by any user with an access list of their
// own; a registry value under HKEY_LOCAL_MACHINE\Software cannot.
//
//   HKEY_LOCAL_MACHINE "Software\vexaapp\HostControl"  "CloseRequest" REG_DWORD
#include <windows.h>

namespace vexa::win {

inline constexpr wchar_t kHostControlKey[] = L"Software\\vexaapp\\HostControl";
inline constexpr wchar_t kCloseRequestValue[] = L"CloseRequest";

}  // namespace vexa::win
