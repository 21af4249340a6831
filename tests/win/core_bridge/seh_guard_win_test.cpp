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

// An exception that leaves the guarded code unhandled is taken whatever its kind; the
// guard stays usable afterwards.
TEST(SehGuardTest, EscapingExceptionsOfAnyKindAreTaken) {
  const DWORD codes[] = {
      0xE06D7363,  // a C++ exception of another runtime
      0x80000003,  // a breakpoint (warning severity)
      0x40000015,  // an informational code
      0xC00000FD,  // stack overflow, as raised
  };
  for (DWORD code : codes) {
    SehOutcome o = GuardSeh([code] { RaiseException(code, 0, 0, nullptr); });
    EXPECT_TRUE(o.faulted) << std::hex << code;
    EXPECT_EQ(o.code, code);
    EXPECT_TRUE(GuardSeh([] { WriteNull(); }).faulted);
    EXPECT_FALSE(GuardSeh([] {}).faulted);
  }
}

// What the guarded code handles itself never reaches the guard: a vectored handler
// registered after the guard was first used, last in line; a C++ try/catch (a frame
// handler of GCC's runtime); debug output, which the system handles.
TEST(SehGuardTest, ExceptionsTheGuardedCodeHandlesItselfPassTheGuardBy) {
  GuardSeh([] {});
  static void* volatile page = nullptr;
  page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(page, nullptr);
  PVOID handler = AddVectoredExceptionHandler(0, [](EXCEPTION_POINTERS* info) -> LONG {
    const EXCEPTION_RECORD* r = info->ExceptionRecord;
    if (r->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || r->NumberParameters < 2 ||
        reinterpret_cast<void*>(r->ExceptionInformation[1]) != page) {
      return EXCEPTION_CONTINUE_SEARCH;
    }
    DWORD old = 0;
    VirtualProtect(page, 4096, PAGE_READWRITE, &old);
    return EXCEPTION_CONTINUE_EXECUTION;
  });
  int read = -1;
  SehOutcome o = GuardSeh([&] { read = *static_cast<volatile int*>(page); });
  RemoveVectoredExceptionHandler(handler);
  VirtualFree(page, 0, MEM_RELEASE);
  EXPECT_FALSE(o.faulted) << std::hex << o.code;
  EXPECT_EQ(read, 0);

  bool caught_inside = false;
  o = GuardSeh([&] {
    try {
      throw std::runtime_error("inner");
    } catch (const std::runtime_error&) {
      caught_inside = true;
    }
    OutputDebugStringA("guarded debug output\n");
  });
  EXPECT_TRUE(caught_inside);
  EXPECT_FALSE(o.faulted);
}

// A C++ exception of this program's own runtime: taken by default (the core's escape),
// passed through unchanged on request (the host's own code throwing).
TEST(SehGuardTest, OwnLanguageExceptionsAreTakenOrPassedThrough) {
  SehOutcome o = GuardSeh([] { throw std::logic_error("escapes"); });
  EXPECT_TRUE(o.faulted);
  EXPECT_EQ(o.code, kGccThrowCode);

  bool destroyed = false;
  struct Guarded {
    bool* flag;
    ~Guarded() { *flag = true; }
  };
  try {
    GuardSeh(
        [&] {
          Guarded g{&destroyed};
          throw std::logic_error("passes");
        },
        OwnLanguageExceptions::kPassThrough);
    ADD_FAILURE() << "the exception did not pass through";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "passes");
  }
  EXPECT_TRUE(destroyed);  // a normal C++ unwind
  // The guard chain is intact after an exception left it.
  EXPECT_TRUE(GuardSeh([] { WriteNull(); }, OwnLanguageExceptions::kPassThrough).faulted);
  EXPECT_FALSE(GuardTakesException(kGccCollidedUnwindCode, OwnLanguageExceptions::kCatch));
  EXPECT_FALSE(GuardTakesException(kGccForcedUnwindCode, OwnLanguageExceptions::kCatch));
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
