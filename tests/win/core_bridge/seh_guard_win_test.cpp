// The fault guard against real structured exceptions raised on this thread and others.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

#include "host/core_bridge/seh_guard.h"

namespace vexa::core_bridge {
namespace {

volatile int* volatile g_null = nullptr;
volatile int g_zero = 0;
volatile int g_sink = 0;

void WriteNull() { *g_null = 1; }
void DivideByZero() { g_sink = 7 / g_zero; }

TEST(SehGuardTest, RecoversFromAccessViolationsAndDivideFaultsRepeatedly) {
  for (int i = 0; i < 200; ++i) {
    SehOutcome av = GuardSeh([] { WriteNull(); });
    ASSERT_TRUE(av.faulted);
    EXPECT_EQ(av.code, 0xC0000005UL);
    SehOutcome div = GuardSeh([] { DivideByZero(); });
    ASSERT_TRUE(div.faulted);
    EXPECT_EQ(div.code, 0xC0000094UL);
  }
  int ran = 0;
  EXPECT_FALSE(GuardSeh([&] { ++ran; }).faulted);
  EXPECT_EQ(ran, 1);
}

TEST(SehGuardTest, NestedGuardsCatchAtTheInnermostAndThreadsAreIndependent) {
  bool inner_faulted = false;
  SehOutcome outer = GuardSeh([&] {
    inner_faulted = GuardSeh([] { WriteNull(); }).faulted;
    WriteNull();  // now the outer guard's turn
  });
  EXPECT_TRUE(inner_faulted);
  EXPECT_TRUE(outer.faulted);

  std::vector<std::thread> threads;
  std::atomic<int> caught{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) caught += GuardSeh([] { WriteNull(); }).faulted;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(caught.load(), 200);
}

TEST(SehGuardTest, LanguageExceptionsAndDebugOutputPassThrough) {
  bool caught_inside = false;
  SehOutcome o = GuardSeh([&] {
    try {
      throw std::runtime_error("inner");
    } catch (const std::runtime_error&) {
      caught_inside = true;
    }
    OutputDebugStringA("guarded debug output\n");
  });
  EXPECT_TRUE(caught_inside);
  EXPECT_FALSE(o.faulted);
  EXPECT_THROW(GuardSeh([] { throw std::logic_error("out"); }), std::logic_error);
  // The guard chain is intact after an exception left it.
  EXPECT_TRUE(GuardSeh([] { WriteNull(); }).faulted);
  EXPECT_FALSE(IsGuardedFaultCode(0x20474343));  // GCC C++ exceptions
  EXPECT_FALSE(IsGuardedFaultCode(0xE06D7363));  // MSVC C++ exceptions
  EXPECT_FALSE(IsGuardedFaultCode(0x40010006));  // debug output
  EXPECT_TRUE(IsGuardedFaultCode(0xC00000FD));   // stack overflow
}

LONG WINAPI ExitFromCrashFilter(EXCEPTION_POINTERS* info) {
  std::fprintf(stderr, "crash filter code=%lx\n", info->ExceptionRecord->ExceptionCode);
  std::fflush(stderr);
  ExitProcess(42);
}

TEST(SehGuardDeathTest, FaultOutsideAGuardReachesTheCrashFilter) {
  EXPECT_EXIT(
      {
        SetUnhandledExceptionFilter(ExitFromCrashFilter);
        GuardSeh([] {});  // the handler is installed, but no guard is active now
        WriteNull();
      },
      ::testing::ExitedWithCode(42), "crash filter code=c0000005");
}

}  // namespace
}  // namespace vexa::core_bridge
