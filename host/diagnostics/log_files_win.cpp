// The host's log writers on Windows: which files (log_paths), how lines look (log_line),
// and here the file effects: open, append, flush and close per line and per file.
//
// Writing a line allocates nothing on the heap once the application log targets are
// resolved (InitCrashLogger does that): folder values are read into fixed arrays and
// paths joined into fixed buffers. The crash line is written from the crash filter, on a
// thread that may have crashed while holding the heap's lock.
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
#include "host/diagnostics/create_folder_win.h"
#include "host/diagnostics/ensure_folder.h"
#include "host/diagnostics/log_clock_win.h"
#include "host/diagnostics/log_line.h"
#include "host/diagnostics/log_paths.h"
#include "common/win/unique_handle.h"

namespace vexa::host {

void FormatLocalNow(char (&out)[kTimestampBuffer]) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  FormatTimestamp({now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds}, out);
}

namespace {

// --- Process-wide state --------------------------------------------------------------
// The application-log lock guards g_app_targets and g_app_targets_resolved once it
// exists; before that only the start-up thread runs (InitCrashLogger).
CRITICAL_SECTION g_app_log_lock;
std::once_flag g_app_log_lock_once;
std::atomic<bool> g_app_log_lock_ready{false};
// The thread inside the lock, 0 when none. A critical section lets its owner enter
// again, so the crash path asks this instead of trusting a successful try-enter.
std::atomic<DWORD> g_app_log_owner{0};
std::vector<std::wstring> g_app_targets;
std::vector<bool> g_app_target_shared;  // in the shared data folder under ProgramData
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

// The folders of the bootstrap log files, read into arrays that live with the caller.
struct BootstrapFolderBuffers {
  wchar_t temp[MAX_PATH + 1];
  wchar_t local_app_data[MAX_PATH];
  wchar_t executable_path[MAX_PATH];
};

std::optional<std::wstring_view> UsableView(const wchar_t* buffer, DWORD length) {
  if (length == 0 || length > kMaxFolderChars) return std::nullopt;
  return std::wstring_view(buffer, length);
}

LogFolderViews ReadBootstrapFolders(BootstrapFolderBuffers& b) {
  LogFolderViews views;
  DWORD length = GetTempPathW(MAX_PATH + 1, b.temp);
  if (length <= MAX_PATH) views.temp = UsableView(b.temp, length);
  length = GetEnvironmentVariableW(L"LOCALAPPDATA", b.local_app_data, MAX_PATH);
  if (length < MAX_PATH) views.local_app_data = UsableView(b.local_app_data, length);
  length = GetModuleFileNameW(nullptr, b.executable_path, MAX_PATH);
  if (length < MAX_PATH) views.executable_path = UsableView(b.executable_path, length);
  return views;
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

uint32_t EnsureLogFolder(std::wstring_view file) { return EnsureFolderOf(file, CreateFolderWin); }

// ERROR_REPARSE_POINT_ENCOUNTERED, for the log-targets line.
constexpr uint32_t kErrorReparsePoint = 4395;

bool IsLinkWin(const wchar_t* folder) {
  const DWORD attributes = GetFileAttributesW(folder);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

win::UniqueHandle OpenForAppend(const wchar_t* path, DWORD disposition) {
  return win::UniqueHandle(CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Appends the line and, only if that worked, CR LF; flushes. True when both landed.
bool AppendLine(const win::UniqueHandle& file, const char* line) {
  DWORD written = 0;
  const DWORD length = static_cast<DWORD>(std::strlen(line));
  bool ok = WriteFile(file.get(), line, length, &written, nullptr) && written == length;
  if (ok) ok = WriteFile(file.get(), "\r\n", 2, &written, nullptr) && written == 2;
  FlushFileBuffers(file.get());
  return ok;
}

// `path` is NUL-terminated at path[length].
void AppendToBootstrapFile(const wchar_t* path, size_t length, const char* line) {
  if (EnsureLogFolder(std::wstring_view(path, length)) != 0) return;
  win::UniqueHandle file = OpenForAppend(path, OPEN_ALWAYS);
  if (file) AppendLine(file, line);
}

void AppendToBootstrapFiles(const char* line) {
  BootstrapFolderBuffers buffers;
  FixedPathList files;
  BootstrapLogFilesInto(ReadBootstrapFolders(buffers), files);
  for (size_t i = 0; i < files.count; ++i) AppendToBootstrapFile(files.items[i].text, files.items[i].length, line);
}

bool AppendToAppTarget(const std::wstring& path, const char* line) {
  if (path.empty() || EnsureLogFolder(path) != 0) return false;
  if (!OpenForAppend(path.c_str(), OPEN_ALWAYS)) return false;  // creates a missing file
  win::UniqueHandle file = OpenForAppend(path.c_str(), OPEN_EXISTING);
  return file && AppendLine(file, line);
}

// The temporary folder's "vexaapp-bootstrap.log", for a line no target took.
void AppendToFallbackFile(const char* line) {
  wchar_t temp[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  if (length > MAX_PATH) return;
  FixedPath file;
  if (FallbackLogFileInto(UsableView(temp, length), file)) AppendToBootstrapFile(file.text, file.length, line);
}

void ResolveAppTargetsOnce() {
  if (g_app_targets_resolved) return;
  const LogFolders folders = ReadLogFolders();
  g_app_targets = ApplicationLogTargets(folders);
  g_app_target_shared.clear();
  const std::wstring shared = folders.program_data ? JoinPath(*folders.program_data, L"") : std::wstring();
  for (const auto& target : g_app_targets)
    g_app_target_shared.push_back(!shared.empty() && target.compare(0, shared.size(), shared) == 0);
  g_app_targets_resolved = true;
}

// A target in the shared data folder is skipped while a link stands in its place.
bool SkippedBehindLink(size_t index) {
  return index < g_app_target_shared.size() && g_app_target_shared[index] &&
         FolderOrParentIsLink(g_app_targets[index], IsLinkWin);
}

void SendToDebugger(const char* line) {
  char text[kTaggedLineBuffer + 1];
  const size_t length = std::strlen(line);
  if (length + 1 < sizeof text) {
    std::memcpy(text, line, length);
    text[length] = '\n';
    text[length + 1] = '\0';
    OutputDebugStringA(text);
  } else {  // only the log-targets line is this long
    OutputDebugStringA(line);
    OutputDebugStringA("\n");
  }
}

// The caller holds the application-log lock, or no other thread exists yet. Resolving
// the targets is the one step that allocates; the crash path never asks for it.
void AppendToAppTargets(const char* line, bool may_resolve = true) {
  if (may_resolve) ResolveAppTargetsOnce();
  bool any_written = false;
  if (g_app_targets_resolved) {
    for (size_t i = 0; i < g_app_targets.size(); ++i) {
      if (!SkippedBehindLink(i) && AppendToAppTarget(g_app_targets[i], line)) any_written = true;
    }
  }
  if (!any_written) AppendToFallbackFile(line);
  SendToDebugger(line);
}

// Creates the target's folder and file; 0 or the Windows error of the step that failed.
uint32_t ProbeAppTarget(const std::wstring& path) {
  if (uint32_t error = EnsureLogFolder(path)) return error;
  win::UniqueHandle file = OpenForAppend(path.c_str(), OPEN_ALWAYS);
  if (!file) {
    DWORD error = GetLastError();
    return error != 0 ? error : ERROR_OPEN_FAILED;
  }
  return 0;
}

std::string WriteLogTargetsLine() {
  std::vector<TargetProbe> probes;
  for (size_t i = 0; i < g_app_targets.size(); ++i) {
    const uint32_t result = SkippedBehindLink(i) ? kErrorReparsePoint : ProbeAppTarget(g_app_targets[i]);
    probes.push_back({WideToUtf8(g_app_targets[i]).value_or(std::string()), result});
  }
  char timestamp[kTimestampBuffer];
  FormatLocalNow(timestamp);
  return FormatLogTargetsLine(timestamp, probes);
}

}  // namespace

uint32_t CreateFolderWin(const wchar_t* folder) {
  if (CreateDirectoryW(folder, nullptr)) return 0;
  const DWORD error = GetLastError();
  if (error != ERROR_ALREADY_EXISTS) return error;
  const DWORD attributes = GetFileAttributesW(folder);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return error;
  return ERROR_FILE_EXISTS;
}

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
  g_app_log_owner.store(GetCurrentThreadId());
  AppendToAppTargets(line);
  g_app_log_owner.store(0);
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
  // Never wait: the crashed thread, or a frozen one, may hold the lock. A thread that
  // crashed inside a write of its own would get in again and meet the targets
  // half-written: it skips the application-log copy too.
  if (!g_app_log_lock_ready.load() || g_app_log_owner.load() == GetCurrentThreadId()) return;
  if (TryEnterCriticalSection(&g_app_log_lock)) {
    g_app_log_owner.store(GetCurrentThreadId());
    AppendToAppTargets(line, /*may_resolve=*/false);
    g_app_log_owner.store(0);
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
