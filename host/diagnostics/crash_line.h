#pragma once
// The line written when a structured exception escapes every handler of the host:
//
//   <ts> [native/crash] Unhandled SEH code=0x<code> address=0x<16 hex digits>
//        [ module=<file>+0x<offset> | module=unknown ] [ access=<kind> fault=0x<16 hex> ]
//
// or "<ts> [native/crash] Unhandled SEH (no exception info)". Formatting allocates
// nothing: it runs inside the crash filter.
#include <cstddef>
#include <cstdint>

namespace vexa::host {

inline constexpr size_t kCrashLineBuffer = 512;
inline constexpr size_t kCrashNoInfoBuffer = 128;
inline constexpr size_t kCrashModulePartBuffer = 160;
inline constexpr size_t kCrashAccessPartBuffer = 128;
inline constexpr uint32_t kAccessViolation = 0xC0000005;

// What the filter learned about the exception; plain data.
struct CrashFacts {
  bool has_record = false;  // exception pointers and exception record were present
  uint32_t code = 0;
  uint64_t address = 0;
  // The module containing `address`: found or not, its base and its file name in UTF-8
  // (null or empty when the name could not be read).
  bool module_found = false;
  uint64_t module_base = 0;
  const char* module_name = nullptr;
  uint32_t parameter_count = 0;
  uint64_t parameters[2] = {0, 0};
};

// " module=<name>+0x<offset>", " module=unknown", or "" for a null address.
void FormatCrashModulePart(const CrashFacts& facts, char (&out)[kCrashModulePartBuffer]);

// " access=<kind> fault=0x<address>" for an access violation with two parameters, else "".
void FormatCrashAccessPart(const CrashFacts& facts, char (&out)[kCrashAccessPartBuffer]);

void FormatCrashLine(const char* timestamp, const CrashFacts& facts, char (&out)[kCrashLineBuffer]);

}  // namespace vexa::host
