// A host-like process that installs crash capture and then faults in the test library:
//   host_crash_probe null-write | null-call | system-null-write | chained-null-write |
//                    frozen-lock-null-write | null-write-holding-lock |
//                    crt-heap-locked-null-write
// "system-null-write" faults inside msvcrt.dll's memset.
// "chained-..." installs an earlier top-level filter first; it ends the process with
// exit code 77 when it runs, so the test can tell that it was chained to.
// "frozen-lock-..." first freezes a thread while it holds the application-log lock: the
// debugger-output step of LogNative raises DBG_PRINTEXCEPTION_C, and a vectored handler
// parks that thread for good. Exit code 4 if the thread could not be parked.
// "null-write-holding-lock" faults on the main thread while it is inside LogNative (from
// the same debugger-output step), so the crashing thread itself holds the lock.
// "crt-heap-locked-..." first has a thread take the C runtime heap's lock for good, as a
// thread that crashed inside malloc would leave it; exit code 4 if it could not.
#include <windows.h>

#include <cstring>

#include "host/diagnostics/log_files.h"

extern "C" {
__declspec(dllimport) void WriteThroughNull(int* target);
__declspec(dllimport) void CallThroughNull(void (*function)());
}

namespace {

constexpr DWORD kDebugPrintException = 0x40010006;  // DBG_PRINTEXCEPTION_C
DWORD g_thread_to_freeze = 0;
HANDLE g_lock_held = nullptr;

LONG CALLBACK FreezeInsideLogNative(EXCEPTION_POINTERS* info) {
  if (info->ExceptionRecord->ExceptionCode == kDebugPrintException && GetCurrentThreadId() == g_thread_to_freeze) {
    SetEvent(g_lock_held);
    Sleep(INFINITE);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

DWORD g_thread_to_crash = 0;

LONG CALLBACK CrashInsideLogNative(EXCEPTION_POINTERS* info) {
  if (info->ExceptionRecord->ExceptionCode == kDebugPrintException && GetCurrentThreadId() == g_thread_to_crash) {
    WriteThroughNull(nullptr);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

DWORD WINAPI LogFromFreezingThread(void*) {
  LogNative("app", "line of the thread that freezes");
  return 0;
}

// True once a thread is parked inside LogNative, holding the lock.
bool FreezeThreadHoldingLogLock() {
  g_lock_held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  AddVectoredExceptionHandler(1, FreezeInsideLogNative);
  HANDLE thread = CreateThread(nullptr, 0, LogFromFreezingThread, nullptr, CREATE_SUSPENDED, &g_thread_to_freeze);
  if (thread == nullptr) return false;
  ResumeThread(thread);
  return WaitForSingleObject(g_lock_held, 30000) == WAIT_OBJECT_0;
}

DWORD WINAPI HoldCrtHeapLock(void* locked) {
  using GetHeapHandleFn = intptr_t(__cdecl*)();
  auto get_heap =
      reinterpret_cast<GetHeapHandleFn>(GetProcAddress(GetModuleHandleW(L"msvcrt.dll"), "_get_heap_handle"));
  if (get_heap == nullptr || !HeapLock(reinterpret_cast<HANDLE>(get_heap()))) return 1;
  SetEvent(locked);
  Sleep(INFINITE);
  return 0;
}

bool LockCrtHeapForGood() {
  HANDLE locked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = CreateThread(nullptr, 0, HoldCrtHeapLock, locked, 0, nullptr);
  if (thread == nullptr) return false;
  HANDLE either[] = {locked, thread};  // the thread ends only when it failed
  return WaitForMultipleObjects(2, either, FALSE, 30000) == WAIT_OBJECT_0;
}

LONG WINAPI EarlierFilter(EXCEPTION_POINTERS*) {
  LogBootstrap("earlier filter ran");
  ExitProcess(77);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* mode = argv[1];
  if (std::strncmp(mode, "chained-", 8) == 0) {
    SetUnhandledExceptionFilter(EarlierFilter);
    mode += 8;
  }
  InitCrashLogger();
  LogNative("app", "about to fault");
  if (std::strncmp(mode, "frozen-lock-", 12) == 0) {
    if (!FreezeThreadHoldingLogLock()) return 4;
    mode += 12;
  }
  if (std::strncmp(mode, "crt-heap-locked-", 16) == 0) {
    if (!LockCrtHeapForGood()) return 4;
    mode += 16;
  }
  if (std::strcmp(mode, "null-write") == 0) WriteThroughNull(nullptr);
  if (std::strcmp(mode, "null-write-holding-lock") == 0) {
    g_thread_to_crash = GetCurrentThreadId();
    AddVectoredExceptionHandler(1, CrashInsideLogNative);
    LogNative("app", "line during which the thread crashes");
  }
  if (std::strcmp(mode, "null-call") == 0) CallThroughNull(nullptr);
  if (std::strcmp(mode, "system-null-write") == 0) {
    using MemsetFn = void* (*)(void*, int, size_t);
    auto system_memset = reinterpret_cast<MemsetFn>(GetProcAddress(GetModuleHandleW(L"msvcrt.dll"), "memset"));
    if (system_memset != nullptr) system_memset(nullptr, 0, 64);
  }
  return 3;  // not reached when the fault happened
}
