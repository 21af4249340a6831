#include "standins/core/dev_core_faults_win.h"

#include <windows.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace vexa::devcore {
namespace {

volatile int* volatile g_fault_address = nullptr;

void RaiseAccessViolation() { *g_fault_address = 1; }

// ---- a fault the core handles itself ---------------------------------------------------
// The core reads a page it keeps inaccessible (as a collector's write barrier or a guard
// page would) and its own handler opens the page and resumes the read. The handler is
// either vectored (registered by the core, last in line, once the host is running) or
// the exception handler of a frame of the core's own.
void* volatile g_guarded_page = nullptr;

bool OpensOwnPage(EXCEPTION_RECORD* record) {
  void* page = g_guarded_page;
  if (page == nullptr || record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record->NumberParameters < 2) {
    return false;
  }
  const auto fault = static_cast<uintptr_t>(record->ExceptionInformation[1]);
  const auto base = reinterpret_cast<uintptr_t>(page);
  if (fault < base || fault >= base + 4096) return false;
  DWORD old = 0;
  return VirtualProtect(page, 4096, PAGE_READWRITE, &old) != 0;
}

LONG CALLBACK CoreVectoredHandler(EXCEPTION_POINTERS* info) {
  return OpensOwnPage(info->ExceptionRecord) ? EXCEPTION_CONTINUE_EXECUTION : EXCEPTION_CONTINUE_SEARCH;
}

void ReadGuardedPage() {
  void* page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS);
  if (page == nullptr) std::abort();
  g_guarded_page = page;
  volatile int value = *static_cast<volatile int*>(page);  // faults; the handler resumes it
  (void)value;
  g_guarded_page = nullptr;
  VirtualFree(page, 0, MEM_RELEASE);
}

}  // namespace
}  // namespace vexa::devcore

extern "C" {
// Calls fn() in a frame whose exception handler is DevCoreFrameHandler.
void devcore_call_with_frame_handler(void (*fn)());
EXCEPTION_DISPOSITION DevCoreFrameHandler(EXCEPTION_RECORD* record, void*, CONTEXT*, void*) {
  if ((record->ExceptionFlags & 0x6) == 0 && vexa::devcore::OpensOwnPage(record)) return ExceptionContinueExecution;
  return ExceptionContinueSearch;
}
}

__asm__(R"(
    .text
    .p2align 4
    .globl devcore_call_with_frame_handler
    .def devcore_call_with_frame_handler; .scl 2; .type 32; .endef
    .seh_proc devcore_call_with_frame_handler
devcore_call_with_frame_handler:
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    .seh_handler DevCoreFrameHandler, @except
    call *%rcx
    nop
    addq $40, %rsp
    ret
    .seh_endproc
)");

namespace vexa::devcore {

std::string EnvA(const char* name) {
  char buf[1024];
  DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
  return (n > 0 && n < sizeof buf) ? std::string(buf, n) : std::string();
}

bool Listed(const char* variable, const char* export_name) {
  std::string list = "," + EnvA(variable) + ",";
  return list.find("," + std::string(export_name) + ",") != std::string::npos;
}

void InjectFaults(const char* export_name) {
  if (Listed("VEXA_DEVCORE_SELF_HANDLED", export_name)) {
    if (EnvA("VEXA_DEVCORE_SELF_HANDLER") == "frame") {
      devcore_call_with_frame_handler(ReadGuardedPage);
    } else {
      static std::once_flag registered;
      std::call_once(registered, [] { AddVectoredExceptionHandler(0, CoreVectoredHandler); });
      ReadGuardedPage();
    }
  }
  if (Listed("VEXA_DEVCORE_BLOCK", export_name)) {
    const std::string ms = EnvA("VEXA_DEVCORE_BLOCK_MS");
    Sleep(ms.empty() ? INFINITE : static_cast<DWORD>(std::strtoul(ms.c_str(), nullptr, 10)));
  }
  if (Listed("VEXA_DEVCORE_FAULT", export_name)) RaiseAccessViolation();
  if (Listed("VEXA_DEVCORE_RAISE", export_name)) {
    const std::string code = EnvA("VEXA_DEVCORE_RAISE_CODE");
    RaiseException(code.empty() ? 0xE06D7363 : static_cast<DWORD>(std::strtoul(code.c_str(), nullptr, 16)), 0, 0,
                   nullptr);
  }
  if (Listed("VEXA_DEVCORE_THROW", export_name)) throw std::runtime_error(std::string(export_name) + " threw");
}

const char* UnreadablePage() {
  static char* page = static_cast<char*>(VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS));
  return page;
}

}  // namespace vexa::devcore
