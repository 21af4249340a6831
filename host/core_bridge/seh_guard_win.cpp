// The guard frame: a small x64 thunk with its own unwind information and exception
// handler. GCC has no __try/__except, so the frame is written in assembly; the handler
// is plain C++.
//
// vexa_seh_guard_call(fn, context, record) builds a frame with rbp as frame pointer,
// keeps `record` at rbp-8, calls fn(context) and returns 0. Its unwind information names
// VexaSehGuardHandler as the exception handler of the frame, so the system's dispatcher
// asks it about every exception that travels past the frame, after the vectored
// handlers and the handlers of every frame below. When the handler takes one, it
// records the code and unwinds the stack to vexa_seh_guard_landing with RtlUnwindEx,
// which resumes the thunk there with rax = 1 and the thunk's own registers.
#include <windows.h>

#include "host/core_bridge/seh_guard.h"

namespace vexa::core_bridge {
namespace {

struct GuardRecord {
  OwnLanguageExceptions own;
  DWORD code;
};

// Exception flags of the unwinding pass (phase two), in which a guard takes nothing.
constexpr DWORD kUnwindingFlags = 0x2 /* EXCEPTION_UNWINDING */ | 0x4 /* EXCEPTION_EXIT_UNWIND */;

}  // namespace
}  // namespace vexa::core_bridge

extern "C" {
long long vexa_seh_guard_call(void (*fn)(void*), void* context, vexa::core_bridge::GuardRecord* record);
extern char vexa_seh_guard_landing[];
EXCEPTION_DISPOSITION VexaSehGuardHandler(EXCEPTION_RECORD* exception, void* establisher_frame, CONTEXT* context,
                                          DISPATCHER_CONTEXT* dispatch);
}

__asm__(R"(
    .text
    .p2align 4
    .globl vexa_seh_guard_call
    .def vexa_seh_guard_call; .scl 2; .type 32; .endef
    .seh_proc vexa_seh_guard_call
vexa_seh_guard_call:
    pushq %rbp
    .seh_pushreg %rbp
    movq %rsp, %rbp
    .seh_setframe %rbp, 0
    subq $48, %rsp
    .seh_stackalloc 48
    .seh_endprologue
    .seh_handler VexaSehGuardHandler, @except
    movq %r8, -8(%rbp)
    movq %rcx, %rax
    movq %rdx, %rcx
    call *%rax
    xorl %eax, %eax
    .globl vexa_seh_guard_landing
vexa_seh_guard_landing:
    leaq 0(%rbp), %rsp
    popq %rbp
    ret
    .seh_endproc
)");

EXCEPTION_DISPOSITION VexaSehGuardHandler(EXCEPTION_RECORD* exception, void* establisher_frame, CONTEXT* context,
                                          DISPATCHER_CONTEXT* dispatch) {
  using namespace vexa::core_bridge;
  if (exception == nullptr || (exception->ExceptionFlags & kUnwindingFlags) != 0) return ExceptionContinueSearch;
  // The establisher frame of a frame-pointer function is its rbp.
  GuardRecord* record = *reinterpret_cast<GuardRecord**>(static_cast<char*>(establisher_frame) - 8);
  if (!GuardTakesException(exception->ExceptionCode, record->own)) return ExceptionContinueSearch;
  record->code = exception->ExceptionCode;
  // A null record makes the unwind a plain STATUS_UNWIND: frames in between run their
  // unwind handlers without mistaking it for a C++ exception of their own.
  RtlUnwindEx(establisher_frame, vexa_seh_guard_landing, nullptr, reinterpret_cast<void*>(1), context,
              dispatch->HistoryTable);
  return ExceptionContinueSearch;  // not reached: RtlUnwindEx resumes at the landing
}

namespace vexa::core_bridge {

SehOutcome RunUnderSehGuard(void (*fn)(void*), void* context, OwnLanguageExceptions own) {
  GuardRecord record{own, 0};
  // The record is written by the handler while this frame is suspended; read it back
  // through a volatile access so the compiler does not reuse an earlier value.
  if (vexa_seh_guard_call(fn, context, &record) == 0) return {};
  return {true, *static_cast<volatile DWORD*>(&record.code)};
}

}  // namespace vexa::core_bridge
