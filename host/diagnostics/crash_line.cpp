/*
 * Formats the crash line into fixed buffers owned by the caller, using snprintf, so nothing is
 * allocated and overlong text is cut rather than overflowing. The module and access parts are
 * built separately and appended to the main line.
 */
#include "host/diagnostics/crash_line.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace vexa::host {
namespace {

const char* AccessKind(uint64_t parameter) {
  switch (parameter) {
    case 0:
      return "read";
    case 1:
      return "write";
    case 8:
      return "execute";
    default:
      return "unknown";
  }
}

}  // namespace

void FormatCrashModulePart(const CrashFacts& facts, char (&out)[kCrashModulePartBuffer]) {
  out[0] = '\0';
  if (facts.address == 0) return;
  if (!facts.module_found) {
    std::snprintf(out, sizeof out, " module=unknown");
    return;
  }
  const char* name = (facts.module_name && facts.module_name[0]) ? facts.module_name : "?";
  // A module base above the address gives offset 0 instead of a wrapped value; address
  // 0x7FF6A0012345 in a module at 0x7FF6A0000000 prints +0x12345.
  uint64_t offset = facts.address >= facts.module_base ? facts.address - facts.module_base : 0;
  std::snprintf(out, sizeof out, " module=%s+0x%" PRIx64, name, offset);
}

void FormatCrashAccessPart(const CrashFacts& facts, char (&out)[kCrashAccessPartBuffer]) {
  out[0] = '\0';
  // Other exception codes, and an access violation reporting fewer than two parameters, add
  // nothing.
  if (facts.code != kAccessViolation || facts.parameter_count < 2) return;
  std::snprintf(out, sizeof out, " access=%s fault=0x%016" PRIX64, AccessKind(facts.parameters[0]),
                facts.parameters[1]);
}

void FormatCrashLine(const char* timestamp, const CrashFacts& facts, char (&out)[kCrashLineBuffer]) {
  if (!facts.has_record) {
    char short_line[kCrashNoInfoBuffer];
    std::snprintf(short_line, sizeof short_line, "%s [native/crash] Unhandled SEH (no exception info)", timestamp);
    // Copies the whole 128-byte buffer, terminator included, into the larger 512-byte output.
    std::memcpy(out, short_line, sizeof short_line);
    return;
  }
  char module_part[kCrashModulePartBuffer];
  char access_part[kCrashAccessPartBuffer];
  FormatCrashModulePart(facts, module_part);
  FormatCrashAccessPart(facts, access_part);
  std::snprintf(out, sizeof out, "%s [native/crash] Unhandled SEH code=0x%" PRIx32 " address=0x%016" PRIX64 "%s%s",
                timestamp, facts.code, facts.address, module_part, access_part);
}

}  // namespace vexa::host
