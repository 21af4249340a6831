// Faulting code for the crash-capture tests, kept in a library of its own so the
// compiler cannot see (and drop) the null accesses from the caller's side.
#include <windows.h>

extern "C" {

__declspec(dllexport) void WriteThroughNull(int* target) {
  volatile int* volatile where = target;
  *where = 42;
}

__declspec(dllexport) void CallThroughNull(void (*function)()) {
  void (*volatile call)() = function;
  call();
}
}
