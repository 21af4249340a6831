#pragma once
// The port of the core's local proxy as the core publishes it in its "port" file.
#include <string_view>

namespace vexa::osint {

inline constexpr int kDefaultCorePort = 7897;
// Only this many bytes of the port file are read.
inline constexpr size_t kCorePortFileReadLimit = 15;

// Reads a port file's bytes the way the C library's atoi reads text: leading white
// space, an optional sign, then digits up to the first other byte (a NUL ends the text).
// Only the first kCorePortFileReadLimit bytes count. A result from 1 to 65535 is
// returned; anything else (0, out of range, no digits, empty) gives kDefaultCorePort.
int ParseCorePort(std::string_view file_bytes);

}  // namespace vexa::osint
