#pragma once
// Launch at login for the current user: the value "vexaapp" in HKCU
// "Software\Microsoft\Windows\CurrentVersion\Run". No administrator rights needed.

namespace vexa::osint {

inline constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr wchar_t kRunValueName[] = L"vexaapp";

// True when the Run value exists and is not empty, whatever executable it names; false
// for every failure (including a value over 1040 bytes).
bool IsLaunchAtLoginEnabled();

// On: writes the running executable's quoted path. Off: deletes the value (already
// absent counts as success). False when the key or the write fails.
bool SetLaunchAtLoginEnabled(bool enabled);

}  // namespace vexa::osint
