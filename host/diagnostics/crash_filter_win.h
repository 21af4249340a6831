#pragma once
// Crash capture: the process's top-level unhandled-exception filter. It writes one
// crash line through LogCrash (never blocking) and then hands the exception to the
// filter installed before it, or lets Windows continue its default crash handling.

namespace vexa::host {

// Installs the filter and remembers the one it replaces. Called by InitCrashLogger.
void InstallCrashFilter();

}  // namespace vexa::host
