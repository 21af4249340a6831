/*
 * Checks that FormatCrashLine and FormatCrashModulePart turn CrashFacts into one bounded text
 * line. The line holds the timestamp, the exception code and address, an optional module part and,
 * for access violations, an access part. The tests build facts by hand and compare whole lines,
 * including the layouts for a missing module, a nameless module and an address below the module
 * base, and then check the byte limits when the inputs are too long.
 */
#include "host/diagnostics/crash_line.h"

#include <gtest/gtest.h>

#include <string>

namespace vexa::host {
namespace {

// The timestamp is copied verbatim at the start of each expected line.
constexpr char kCrashTs[] = "2026-01-31T14:05:09.123";

// parameters[0] is the access kind and parameters[1] the fault address; the cases render 0 as
// read, 1 as write, 8 as execute and 7 as unknown.
CrashFacts AccessViolation(uint64_t address, uint64_t kind, uint64_t fault) {
  CrashFacts f;
  f.has_record = true;
  f.code = kAccessViolation;
  f.address = address;
  f.parameter_count = 2;
  f.parameters[0] = kind;
  f.parameters[1] = fault;
  return f;
}

// FormatCrashLine writes NUL-terminated text into a stack buffer of kCrashLineBuffer bytes, which
// is then copied into a string.
std::string Line(const CrashFacts& facts) {
  char out[kCrashLineBuffer];
  FormatCrashLine(kCrashTs, facts, out);
  return out;
}

TEST(CrashLine, Cases) {
  struct Case {
    const char* name;
    CrashFacts facts;
    const char* expected;
  };
  // 0x7ff6a0011234 minus the base 0x7ff6a0000000 gives the offset shown as +0x11234.
  CrashFacts null_write = AccessViolation(0x7ff6a0011234, 1, 0);
  null_write.module_found = true;
  null_write.module_base = 0x7ff6a0000000;
  null_write.module_name = "vexaapp.exe";

  // With address 0 and no module found, the expected line has no module part at all, while the
  // nonzero address in the next case shows module=unknown.
  CrashFacts null_call = AccessViolation(0, 8, 0);

  CrashFacts unknown_module = AccessViolation(0x1234, 0, 0x1234);

  // An empty module name prints as "?", and the offset is 0x10010 - 0x10000 = 0x10.
  CrashFacts nameless = AccessViolation(0x10010, 7, 0xdeadbeef);
  nameless.module_found = true;
  nameless.module_base = 0x10000;
  nameless.module_name = "";

  // The address 0x10010 lies below the base 0x20000, and the expected line shows +0x0 instead of a
  // wrapped difference.
  CrashFacts below_base = nameless;
  below_base.module_name = "ntdll.dll";
  below_base.module_base = 0x20000;

  CrashFacts breakpoint;
  breakpoint.has_record = true;
  breakpoint.code = 0x80000003;
  breakpoint.address = 0x401000;
  breakpoint.module_found = true;
  breakpoint.module_base = 0x400000;
  breakpoint.module_name = "KERNELBASE.dll";
  breakpoint.parameter_count = 2;  // only an access violation shows an access part

  // With one parameter the access part is dropped entirely, while the module part still appears.
  CrashFacts short_av = AccessViolation(0x401000, 1, 0);
  short_av.parameter_count = 1;

  const Case cases[] = {
      {"null write", null_write,
       "2026-01-31T14:05:09.123 [native/crash] Unhandled SEH code=0xc0000005 address=0x00007FF6A0011234"
       " module=vexaapp.exe+0x11234 access=write fault=0x0000000000000000"},
      {"null call", null_call,
       "2026-01-31T14:05:09.123 [native/crash] Unhandled SEH code=0xc0000005 address=0x0000000000000000"
       " access=execute fault=0x0000000000000000"},
      {"no module", unknown_module,
       "2026-01-31T14:05:09.123 [native/crash] Unhandled SEH code=0xc0000005 address=0x0000000000001234"
       " module=unknown access=read fault=0x0000000000001234"},
      {"unreadable name", nameless,
       "2026-01-31T14:05:09.123 [native/crash] Unhandled SEH code=0xc0000005 address=0x0000000000010010"
       " module=?+0x10 access=unknown fault=0x00000000DEADBEEF"},
      {"below base", below_base,
       "2026-01-31T14:05:09.123 [native/crash] Unhandled SEH code=0xc0000005 address=0x0000000000010010"
       " module=ntdll.dll+0x0 access=unknown fault=0x00000000DEADBEEF"},
      {"not an access violation", breakpoint,
       "2026-01-31T14:05:09.123 [native/crash] Unhandled SEH code=0x80000003 address=0x0000000000401000"
       " module=KERNELBASE.dll+0x1000"},
      {"too few parameters", short_av,
       "2026-01-31T14:05:09.123 [native/crash] Unhandled SEH code=0xc0000005 address=0x0000000000401000"
       " module=unknown"},
      {"no exception info", CrashFacts{}, "2026-01-31T14:05:09.123 [native/crash] Unhandled SEH (no exception info)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Line(c.facts), c.expected) << c.name;
}

// The module part keeps at most 159 bytes and the whole line at most 511.
TEST(CrashLine, PartsAreBounded) {
  // The 400-byte name is cut so that the module part is 159 bytes, which is its buffer less the
  // NUL.
  const std::string long_name(400, 'm');
  CrashFacts f = AccessViolation(0x7ff6a0011234, 1, 0);
  f.module_found = true;
  f.module_base = 0x7ff6a0000000;
  f.module_name = long_name.c_str();

  char module_part[kCrashModulePartBuffer];
  FormatCrashModulePart(f, module_part);
  EXPECT_EQ(std::string(module_part).size(), 159u);
  EXPECT_EQ(std::string(module_part).rfind(" module=mmm", 0), 0u);

  // The 480-byte timestamp pushes the line past its limit, and the result is cut to 511 bytes.
  const std::string long_ts(480, 't');
  char out[kCrashLineBuffer];
  FormatCrashLine(long_ts.c_str(), f, out);
  EXPECT_EQ(std::string(out).size(), 511u);
}

}  // namespace
}  // namespace vexa::host
