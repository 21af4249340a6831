#pragma once
// The structured-exception guard around every call into the core.
//
// The guard is a frame of its own on the stack, with its own exception handler (see
// seh_guard_win.cpp). Windows offers an exception to the process's vectored handlers
// first and then to every frame handler from the innermost frame outwards, so by the
// time the guard's frame is asked, the guarded code (the core) and everything it called
// had their chance: a core that handles its own faults, through a vectored handler or a
// frame handler of its own, never sees the guard act. Only an exception that leaves the
// guarded call unhandled is taken: the stack is unwound to the guard and the caller gets
// the exception code. Guards nest and work on any number of threads at once; a fault
// outside every guard reaches the process's crash filter untouched.
//
// What counts: every exception, of any severity (access violations, foreign C++
// exceptions such as 0xE06D7363, breakpoints, informational codes), except the two
// codes the C++ unwinder raises for its own bookkeeping while a C++ exception is
// already on its way (they never travel past the frame that raised them). C++
// exceptions of this program's own runtime (0x20474343) are taken or passed through as
// the caller chooses: the core's escape is a crash of the core, the host's own code
// throwing is the host's business.
//
// The unwind to the guard runs the unwind handlers of the frames in between that run on
// any unwind (structured __finally blocks, C++ frames of runtimes that clean up on
// foreign unwinds); frames of GCC's runtime clean up only for their own exceptions, so
// their destructors are skipped. Code run under a guard must not own resources whose
// destructors matter.
#include <type_traits>
#include <utility>

namespace vexa::core_bridge {

struct SehOutcome {
  bool faulted = false;
  unsigned long code = 0;  // the exception code when faulted
};

// How the guard treats a C++ exception thrown with this program's own runtime.
enum class OwnLanguageExceptions {
  kCatch,        // taken like any other exception
  kPassThrough,  // propagates to the caller as the C++ exception it is
};

// Runs fn(context) under the guard.
SehOutcome RunUnderSehGuard(void (*fn)(void*), void* context,
                            OwnLanguageExceptions own = OwnLanguageExceptions::kCatch);

template <typename F>
SehOutcome GuardSeh(F&& f, OwnLanguageExceptions own = OwnLanguageExceptions::kCatch) {
  using Fn = std::remove_reference_t<F>;
  return RunUnderSehGuard([](void* c) { (*static_cast<Fn*>(c))(); }, const_cast<void*>(static_cast<const void*>(&f)),
                          own);
}

// The exception codes of GCC's SEH-based C++ unwinder.
inline constexpr unsigned long kGccThrowCode = 0x20474343;           // a C++ throw
inline constexpr unsigned long kGccCollidedUnwindCode = 0x21474343;  // internal
inline constexpr unsigned long kGccForcedUnwindCode = 0x22474343;    // internal

// True when a guard takes an exception with `code` that reached its frame.
constexpr bool GuardTakesException(unsigned long code, OwnLanguageExceptions own) {
  if (code == kGccCollidedUnwindCode || code == kGccForcedUnwindCode) return false;
  if (code == kGccThrowCode) return own == OwnLanguageExceptions::kCatch;
  return true;
}

}  // namespace vexa::core_bridge
