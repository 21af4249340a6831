#pragma once
// Makes sure the privileged service is installed and running: asks the service control
// manager, and if the service is not up, runs "vexahelper.exe install" from the host's
// own folder elevated ("runas") and waits for it. Blocking: call from a worker thread.
#include <optional>
#include <string>

namespace vexa::osint {

// True when the service "com.vexalabs.vexahelper" is running or start-pending.
bool IsHelperServiceRunning();

// "vexahelper.exe" beside the running host executable, when that path exists.
std::optional<std::wstring> FindHelperExecutable();

// Runs `program` elevated with `parameters`, hidden, and waits for it without a time
// limit. True when it ran and ended with exit code 0 (or started with no process handle
// to wait on). False when it could not start, including a declined elevation prompt.
bool RunElevated(const std::wstring& program, const std::wstring& parameters);

// RunElevated of the service program beside the host; false when it is missing.
bool RunHelperElevated(const std::wstring& parameters);

// Up already: true. Otherwise the installer, then one immediate second check.
bool EnsureHelperService();
// The same with the service program given (nothing: missing, so no prompt).
bool EnsureHelperServiceWith(const std::optional<std::wstring>& helper_program);

}  // namespace vexa::osint
