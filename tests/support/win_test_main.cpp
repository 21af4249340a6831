// The entry of every Windows test program run under Wine.
//
// A program that returns from main ends through ExitProcess, which Wine carries out
// with the C library's exit(): the Linux loader's clean-up then runs over Wine's own
// libraries and, now and then, stops the process with "Inconsistency detected by ld.so:
// dl-fini.c" after every test passed, turning a passed run into a failed one. The
// program ends instead as TerminateProcess ends it, which Wine carries out with _exit():
// the result, the printed output and the files the tests wrote are the same; what is
// skipped is the loader's clean-up of a process that is going away.
#include <windows.h>

#include <cstdio>

#include <gmock/gmock.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::fflush(nullptr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(result));
  return result;
}
