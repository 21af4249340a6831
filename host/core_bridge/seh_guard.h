#pragma once
// The structured-exception guard around every call into the core.
//
// mingw GCC has no __try/__except, so the guard is a vectored exception handler plus a
// per-thread chain of jump buffers: when a fault is raised on a thread that is inside a
// guard, the handler jumps back to the innermost guard, which reports the exception
// code. Guards nest and work on any number of threads at once.
//
// What counts as a fault: every exception of error severity that is not a software
// exception of an application (customer bit clear): access violations, divide faults,
// illegal instructions, in-page errors, stack overflows, ... C++ exceptions (which are
// raised with the customer bit set) and informational or warning exceptions
// (debug output, breakpoints) pass through, so the core can throw and catch its own.
// A fault outside any guard is not touched and reaches the process's crash filter.
//
// Code run under a guard must not own resources whose destructors matter: a fault skips
// every destructor between the fault and the guard.
#include <type_traits>
#include <utility>

namespace vexa::core_bridge {

struct SehOutcome {
  bool faulted = false;
  unsigned long code = 0;  // the exception code when faulted
};

// Runs fn(context) under the guard. A C++ exception leaving fn propagates unchanged.
SehOutcome RunUnderSehGuard(void (*fn)(void*), void* context);

template <typename F>
SehOutcome GuardSeh(F&& f) {
  using Fn = std::remove_reference_t<F>;
  return RunUnderSehGuard([](void* c) { (*static_cast<Fn*>(c))(); }, const_cast<void*>(static_cast<const void*>(&f)));
}

// True when the guard treats `code` as a fault (see above).
constexpr bool IsGuardedFaultCode(unsigned long code) {
  return (code & 0xC0000000UL) == 0xC0000000UL && (code & 0x20000000UL) == 0;
}

}  // namespace vexa::core_bridge
