// Crash capture in a real process: a null write and a call through a null function
// pointer in a library leave the documented crash line, and an earlier filter still runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "tests/win/host/process_fixture.h"

namespace vexa::host::testing {
namespace {

namespace fs = std::filesystem;

class CrashCapture : public ::testing::Test {
 protected:
  ProcessResult RunProbe(const wchar_t* mode) {
    CopyInto(TestBinaryFolder(), sandbox_.install(), {L"host_crash_probe.exe", L"host_crash_trigger.dll"});
    return RunProcess(sandbox_.install() / "host_crash_probe.exe", mode, sandbox_.Environment(), sandbox_.root());
  }

  // Runs the probe and checks that it got as far as the fault and ended.
  ProcessResult RunFaultingProbe(const wchar_t* mode) {
    ProcessResult result = RunProbe(mode);
    EXPECT_TRUE(result.finished) << "the probe did not end";
    EXPECT_NE(result.exit_code, 3u) << "the fault did not happen";
    return result;
  }

  // The crash lines of a log file.
  std::vector<std::string> CrashLines(const fs::path& file) {
    std::vector<std::string> crash;
    for (auto& line : ReadLogLines(file)) {
      if (line.find("[native/crash]") != std::string::npos) crash.push_back(line);
    }
    return crash;
  }

  Sandbox sandbox_;
};

TEST_F(CrashCapture, NullWriteNamesModuleOffsetAndAccess) {
  ProcessResult result = RunFaultingProbe(L"null-write");
  EXPECT_NE(result.exit_code, 0u);

  // Bootstrap files and application log targets both hold the line (the lock was free).
  for (const fs::path& file :
       {sandbox_.temp() / "vexaapp.log", sandbox_.local_app_data() / "vexaapp/logs/vexaapp-bootstrap.log",
        sandbox_.install() / "logs/vexaapp.log"}) {
    auto lines = CrashLines(file);
    ASSERT_EQ(lines.size(), 1u) << file.string();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(
        lines[0], match,
        std::regex(std::string(kTimestampPattern) +
                   R"( \[native/crash\] Unhandled SEH code=0xc0000005 address=0x([0-9A-F]{16}))"
                   R"( module=host_crash_trigger\.dll\+0x([0-9a-f]+) access=write fault=0x0000000000000000)")))
        << lines[0];

    // The offset points into WriteThroughNull of the library.
    HMODULE library = LoadLibraryW((sandbox_.install() / "host_crash_trigger.dll").wstring().c_str());
    ASSERT_NE(library, nullptr);
    auto function = reinterpret_cast<uintptr_t>(GetProcAddress(library, "WriteThroughNull"));
    const uintptr_t function_offset = function - reinterpret_cast<uintptr_t>(library);
    const uintptr_t reported = std::strtoull(match[2].str().c_str(), nullptr, 16);
    EXPECT_GE(reported, function_offset);
    EXPECT_LT(reported, function_offset + 32);
    FreeLibrary(library);
  }
}

TEST_F(CrashCapture, NullCallHasNoModulePart) {
  RunFaultingProbe(L"null-call");
  auto lines = CrashLines(sandbox_.temp() / "vexaapp-bootstrap.log");
  // One copy from the bootstrap write and one from the application targets (the same file).
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex(std::string(kTimestampPattern) +
                                            R"( \[native/crash\] Unhandled SEH code=0xc0000005)"
                                            R"( address=0x0000000000000000 access=execute fault=0x0000000000000000)")))
      << lines[0];
}

TEST_F(CrashCapture, FaultInASystemLibraryNamesThatLibrary) {
  RunFaultingProbe(L"system-null-write");
  auto lines = CrashLines(sandbox_.temp() / "vexaapp.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_search(
      lines[0],
      std::regex(R"( module=msvcrt\.dll\+0x[0-9a-f]+ access=write fault=0x0000000000000000$)", std::regex::icase)))
      << lines[0];
}

// A thread frozen while it holds the application-log lock costs only the application-log
// copy of the crash line: the bootstrap files still get it and the process still ends.
TEST_F(CrashCapture, HeldLogLockNeverBlocksTheCrashLine) {
  ProcessResult result = RunFaultingProbe(L"frozen-lock-null-write");
  ASSERT_TRUE(result.finished) << "the crash path blocked";
  ASSERT_NE(result.exit_code, 4u) << "no thread could be parked inside LogNative";
  EXPECT_EQ(CrashLines(sandbox_.local_app_data() / "vexaapp/logs/vexaapp-bootstrap.log").size(), 1u);
  EXPECT_EQ(CrashLines(sandbox_.temp() / "vexaapp-bootstrap.log").size(), 1u);  // the bootstrap copy only
  auto app_log = ReadLogLines(sandbox_.temp() / "vexaapp.log");
  EXPECT_LT(IndexOf(app_log, "line of the thread that freezes"), app_log.size());
  EXPECT_TRUE(CrashLines(sandbox_.temp() / "vexaapp.log").empty());
}

// A thread that crashes while it writes a log line holds the application-log lock
// itself: only the application-log copy is skipped (a try-enter alone would let it in).
TEST_F(CrashCapture, CrashInsideALogWriteSkipsOnlyTheApplicationLogCopy) {
  ProcessResult result = RunFaultingProbe(L"null-write-holding-lock");
  ASSERT_TRUE(result.finished) << "the crash path blocked";
  EXPECT_EQ(CrashLines(sandbox_.local_app_data() / "vexaapp/logs/vexaapp-bootstrap.log").size(), 1u);
  EXPECT_EQ(CrashLines(sandbox_.temp() / "vexaapp-bootstrap.log").size(), 1u);  // the bootstrap copy only
  EXPECT_TRUE(CrashLines(sandbox_.temp() / "vexaapp.log").empty());
  EXPECT_TRUE(CrashLines(sandbox_.local_app_data() / "vexaapp/logs/vexaapp.log").empty());
}

// A thread that crashed inside malloc leaves the C runtime heap locked: the crash line is
// written without allocating, so it still reaches every file.
TEST_F(CrashCapture, CrashLineNeedsNoHeap) {
  ProcessResult result = RunFaultingProbe(L"crt-heap-locked-null-write");
  ASSERT_TRUE(result.finished) << "the crash path waited for the heap";
  ASSERT_NE(result.exit_code, 4u) << "the C runtime heap could not be locked";
  EXPECT_EQ(CrashLines(sandbox_.local_app_data() / "vexaapp/logs/vexaapp-bootstrap.log").size(), 1u);
  EXPECT_EQ(CrashLines(sandbox_.local_app_data() / "vexaapp/logs/vexaapp.log").size(), 1u);
  EXPECT_EQ(CrashLines(sandbox_.install() / "logs/vexaapp.log").size(), 1u);
}

TEST_F(CrashCapture, EarlierFilterRunsAfterTheLineAndDecides) {
  ProcessResult result = RunProbe(L"chained-null-write");
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exit_code, 77u);
  auto lines = ReadLogLines(sandbox_.local_app_data() / "vexaapp/logs/vexaapp-bootstrap.log");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(lines[lines.size() - 2], ::testing::HasSubstr("[native/crash] Unhandled SEH code=0xc0000005"));
  EXPECT_THAT(lines.back(), ::testing::HasSubstr("[bootstrap] earlier filter ran"));
}

}  // namespace
}  // namespace vexa::host::testing
