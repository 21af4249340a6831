#pragma once
// The install folder: what start-up checks before it creates the window.

namespace vexa::host {

// Logs (tag "preflight") and echoes whether the UI bundle's ICU data, the embedding
// library and the core library exist beside the executable. Only reports.
void RunPreflightDiagnostics();

// True when "data\icudtl.dat" and "flutter_windows.dll" exist relative to the current
// directory.
bool InstallFolderComplete();

}  // namespace vexa::host
