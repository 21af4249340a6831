#pragma once
// One host per machine: the named mutex "Global\vexaapp.single_instance", held for the
// life of the process, across all sessions.

namespace vexa::host {

inline constexpr wchar_t kSingleInstanceMutexName[] = L"Global\\vexaapp.single_instance";

// Claims the mutex. True for the first instance (also when the mutex cannot be created
// at all). False when another instance holds it: that instance's main window is brought
// to the front, or, when it has none, the user is told; the caller then exits with 0.
bool ClaimSingleInstance();

}  // namespace vexa::host
