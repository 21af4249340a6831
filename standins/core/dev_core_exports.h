#pragma once
// The development core's test-only exports (besides the core contract's own exports).
// Loaded by tests with GetProcAddress; nothing in the host calls them.
#include <cstddef>
#include <cstdint>

extern "C" {

// What the core handed out and got back through FreeCString.
struct DevCoreStats {
  uint64_t allocated;      // texts allocated and returned
  uint64_t freed;          // texts released through FreeCString
  uint64_t live;           // allocated and not yet released
  uint64_t double_frees;   // FreeCString on a text already released
  uint64_t foreign_frees;  // FreeCString on a pointer the core never returned
  uint64_t empty_frees;    // FreeCString on an empty text (never allowed)
};
typedef void (*DevCoreGetStatsFn)(DevCoreStats* out);

// The calls the core received, one per line: Name(arg|arg|...); a null text is "<null>".
// Copies up to `capacity` bytes (NUL-terminated) and returns the full length.
typedef size_t (*DevCoreCallLogFn)(char* buffer, size_t capacity);

// Forgets the call log and the counters (the live set stays).
typedef void (*DevCoreResetFn)();
}

// Environment variables read by the development core at every call:
//   VEXA_DEVCORE_FAULT        comma list of exports that raise an access violation
//                             (FreeCString included)
//   VEXA_DEVCORE_RAISE        comma list of exports that raise VEXA_DEVCORE_RAISE_CODE
//                             (hexadecimal; default e06d7363, a foreign C++ exception)
//                             and leave it unhandled
//   VEXA_DEVCORE_THROW        comma list of exports that let a C++ exception escape
//   VEXA_DEVCORE_SELF_HANDLED comma list of exports that fault on a page of their own and
//                             recover in their own handler: VEXA_DEVCORE_SELF_HANDLER
//                             "frame" (a frame handler of the core) or anything else (a
//                             vectored handler the core registers last in line)
//   VEXA_DEVCORE_BLOCK        comma list of exports that block, for VEXA_DEVCORE_BLOCK_MS
//                             milliseconds (default: for good)
//   VEXA_DEVCORE_BAD_POINTER  comma list of exports that return an unreadable pointer
//   VEXA_DEVCORE_EMPTY        comma list of exports that return an empty text
//   VEXA_DEVCORE_NULL         comma list of exports that return a null pointer
//   VEXA_DEVCORE_DRY_CONNECT  "1": Connect records the call and answers without
//                             listening (for tests that must not hold a fixed port)
//   VEXA_DEVCORE_CACHE_DELAY_MS  time after SetAccessToken until the cache holds the
//                             account data (default 0)
//   VEXA_DEVCORE_SERVICE_DATA_DIR  the folder Connect writes the service's "port" file
//                             into (default %ProgramData%\vexaapp). Tests that run the
//                             installed service under Wine name another one: Wine names
//                             no owner for a listener, so a service told the core's port
//                             takes the host's proxy for a leftover and switches it off.
// A token equal to "expired" makes the app-data exports answer an auth failure.
