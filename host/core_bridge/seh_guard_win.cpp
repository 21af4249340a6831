#include <windows.h>

#include <mutex>

#include "host/core_bridge/seh_guard.h"

namespace vexa::core_bridge {

namespace {

struct GuardFrame {
  void* jump[5];  // __builtin_setjmp buffer
  GuardFrame* outer;
  DWORD code;
};

thread_local GuardFrame* t_innermost = nullptr;

LONG CALLBACK GuardHandler(EXCEPTION_POINTERS* info) {
  GuardFrame* frame = t_innermost;
  if (frame == nullptr || info == nullptr || info->ExceptionRecord == nullptr) return EXCEPTION_CONTINUE_SEARCH;
  DWORD code = info->ExceptionRecord->ExceptionCode;
  if (!IsGuardedFaultCode(code)) return EXCEPTION_CONTINUE_SEARCH;
  frame->code = code;
  t_innermost = frame->outer;
  __builtin_longjmp(frame->jump, 1);
}

void InstallHandlerOnce() {
  static std::once_flag once;
  // Called last among vectored handlers, so a core that handles its own faults with a
  // vectored handler of its own sees them first.
  std::call_once(once, [] { AddVectoredExceptionHandler(0, GuardHandler); });
}

}  // namespace

__attribute__((noinline)) SehOutcome RunUnderSehGuard(void (*fn)(void*), void* context) {
  InstallHandlerOnce();
  GuardFrame frame;
  frame.outer = t_innermost;
  frame.code = 0;
  if (__builtin_setjmp(frame.jump) == 0) {
    t_innermost = &frame;
    try {
      fn(context);
    } catch (...) {
      t_innermost = frame.outer;
      throw;
    }
    t_innermost = frame.outer;
    return {};
  }
  // Back from the handler, which already unlinked this frame.
  return {true, *static_cast<volatile DWORD*>(&frame.code)};
}

}  // namespace vexa::core_bridge
