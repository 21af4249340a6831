// The host's log writers on Windows: which files (log_paths), how lines look (log_line),
// and here the file effects: open, append, flush and close per line and per file.
#include "host/diagnostics/log_files.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/utf.h"
#include "host/diagnostics/crash_filter_win.h"
#include "host/diagnostics/ensure_folder.h"
#include "host/diagnostics/log_clock_win.h"
#include "host/diagnostics/log_line.h"
#include "host/diagnostics/log_paths.h"
#include "host/diagnostics/scoped_handle_win.h"

namespace vexa::host {

void FormatLocalNow(char (&out)[kTimestampBuffer]) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  FormatTimestamp({now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond,
                   now.wMilliseconds},
                  out);
}

namespace {

// --- Process-wide state --------------------------------------------------------------
// The application-log lock guards g_app_targets and g_app_targets_resolved once it
// exists; before that only the start-up thread runs (InitCrashLogger).
CRITICAL_SECTION g_app_log_lock;
std::once_flag g_app_log_lock_once;
std::atomic<bool> g_app_log_lock_ready{false};
std::vector<std::wstring> g_app_targets;
bool g_app_targets_resolved = false;

void EnsureAppLogLock() {
  std::call_once(g_app_log_lock_once, [] {
    InitializeCriticalSection(&g_app_log_lock);
    g_app_log_lock_ready.store(true);
  });
}

// --- Folder values ---------------------------------------------------------------------
std::optional<std::wstring> ReadEnvironment(const wchar_t* name) {
  wchar_t buffer[MAX_PATH];
  DWORD length = GetEnvironmentVariableW(name, buffer, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return std::nullopt;
  return UsableFolder(std::wstring(buffer, length));
}

std::optional<std::wstring> ReadTempFolder() {
  wchar_t buffer[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  if (length == 0 || length > MAX_PATH) return std::nullopt;
  return UsableFolder(std::wstring(buffer, length));
}

std::optional<std::wstring> ReadExecutablePath() {
  wchar_t buffer[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return std::nullopt;
  return UsableFolder(std::wstring(buffer, length));
}

LogFolders ReadLogFolders() {
  LogFolders folders;
  folders.temp = ReadTempFolder();
  folders.local_app_data = ReadEnvironment(L"LOCALAPPDATA");
  folders.user_profile = ReadEnvironment(L"USERPROFILE");
  folders.app_data = ReadEnvironment(L"APPDATA");
  folders.program_data = ReadEnvironment(L"ProgramData");
  folders.executable_path = ReadExecutablePath();
  return folders;
}

// --- File effects ----------------------------------------------------------------------
uint32_t CreateFolderWin(const std::wstring& folder) {
  return CreateDirectoryW(folder.c_str(), nullptr) ? 0 : GetLastError();
}

uint32_t EnsureLogFolder(const std::wstring& file) { return EnsureFolderOf(file, CreateFolderWin); }

ScopedHandle OpenForAppend(const std::wstring& path, DWORD disposition) {
  return ScopedHandle(CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Appends the line and, only if that worked, CR LF; flushes. True when both landed.
bool AppendLine(const ScopedHandle& file, const char* line) {
  DWORD written = 0;
  const DWORD length = static_cast<DWORD>(std::strlen(line));
  bool ok = WriteFile(file.get(), line, length, &written, nullptr) && written == length;
  if (ok) ok = WriteFile(file.get(), "\r\n", 2, &written, nullptr) && written == 2;
  FlushFileBuffers(file.get());
  return ok;
}

void AppendToBootstrapFile(const std::wstring& path, const char* line) {
  if (EnsureLogFolder(path) != 0) return;
  ScopedHandle file = OpenForAppend(path, OPEN_ALWAYS);
  if (file) AppendLine(file, line);
}

void AppendToBootstrapFiles(const char* line) {
  for (const auto& path : BootstrapLogFiles(ReadLogFolders())) AppendToBootstrapFile(path, line);
}

bool AppendToAppTarget(const std::wstring& path, const char* line) {
  if (path.empty() || EnsureLogFolder(path) != 0) return false;
  if (!OpenForAppend(path, OPEN_ALWAYS)) return false;  // creates a missing file
  ScopedHandle file = OpenForAppend(path, OPEN_EXISTING);
  return file && AppendLine(file, line);
}

void ResolveAppTargetsOnce() {
  if (g_app_targets_resolved) return;
  g_app_targets = ApplicationLogTargets(ReadLogFolders());
  g_app_targets_resolved = true;
}

void SendToDebugger(const char* line) {
  std::string text(line);
  text += '\n';
  OutputDebugStringA(text.c_str());
}

// The caller holds the application-log lock, or no other thread exists yet.
void AppendToAppTargets(const char* line) {
  ResolveAppTargetsOnce();
  bool any_written = false;
  for (const auto& target : g_app_targets) {
    if (AppendToAppTarget(target, line)) any_written = true;
  }
  if (!any_written) {
    if (auto fallback = FallbackLogFile(ReadLogFolders())) AppendToBootstrapFile(*fallback, line);
  }
  SendToDebugger(line);
}

// Creates the target's folder and file; 0 or the Windows error of the step that failed.
uint32_t ProbeAppTarget(const std::wstring& path) {
  if (uint32_t error = EnsureLogFolder(path)) return error;
  ScopedHandle file = OpenForAppend(path, OPEN_ALWAYS);
  if (!file) {
    DWORD error = GetLastError();
    return error != 0 ? error : ERROR_OPEN_FAILED;
  }
  return 0;
}

std::string WriteLogTargetsLine() {
  std::vector<TargetProbe> probes;
  for (const auto& target : g_app_targets) {
    probes.push_back({WideToUtf8(target).value_or(std::string()), ProbeAppTarget(target)});
  }
  char timestamp[kTimestampBuffer];
  FormatLocalNow(timestamp);
  return FormatLogTargetsLine(timestamp, probes);
}

}  // namespace
}  // namespace vexa::host

using namespace vexa::host;

void LogBootstrap(const char* message) {
  if (message == nullptr) return;
  char timestamp[kTimestampBuffer];
  FormatLocalNow(timestamp);
  char line[kBootstrapLineBuffer];
  FormatBootstrapLine(timestamp, message, line);
  AppendToBootstrapFiles(line);
  SendToDebugger(line);
}

void LogNative(const char* tag, const char* message) {
  if (tag == nullptr || message == nullptr) return;
  char timestamp[kTimestampBuffer];
  FormatLocalNow(timestamp);
  char line[kTaggedLineBuffer];
  FormatTaggedLine(timestamp, tag, message, line);

  EnsureAppLogLock();
  EnterCriticalSection(&g_app_log_lock);
  AppendToAppTargets(line);
  LeaveCriticalSection(&g_app_log_lock);
}

void LogSehCode(const char* context, unsigned long code) {
  if (context == nullptr) return;
  char message[kSehMessageBuffer];
  FormatSehMessage(context, static_cast<uint32_t>(code), message);
  LogNative("core", message);
}

void LogCrash(const char* line) {
  if (line == nullptr) return;
  AppendToBootstrapFiles(line);
  // Never wait: the crashed thread, or a frozen one, may hold the lock.
  if (g_app_log_lock_ready.load() && TryEnterCriticalSection(&g_app_log_lock)) {
    AppendToAppTargets(line);
    LeaveCriticalSection(&g_app_log_lock);
  }
}

void InitCrashLogger() {
  InstallCrashFilter();
  LogBootstrap("InitCrashLogger enter");

  LogBootstrap("InitCrashLogger resolving paths");
  ResolveAppTargetsOnce();
  LogBootstrap("InitCrashLogger paths resolved");

  // No other thread exists yet, so these two lines are written without the lock.
  char timestamp[kTimestampBuffer];
  FormatLocalNow(timestamp);
  char startup_line[kStartupLineBuffer];
  FormatStartupLine(timestamp, GetCurrentProcessId(), startup_line);
  AppendToAppTargets(startup_line);
  LogBootstrap("InitCrashLogger startup line written");

  std::string targets_line = WriteLogTargetsLine();
  AppendToAppTargets(targets_line.c_str());
  LogBootstrap("InitCrashLogger path probe done");

  EnsureAppLogLock();
}
