#pragma once
// The port of the core's local proxy as the core publishes it in its "port" file.
//
// The two programs read a port file by different rules, on purpose. The host reads the
// core's own file in the user's profile the lenient way (a number at the start counts,
// whatever follows it), as it always has, so that a core that writes "7897\n" or
// "7897 " keeps working. The service reads the copy in its data directory, which any
// local user may be able to write, strictly (helper/runtime_files/resolve.h, parsePort:
// the whole file must be one port with white space around it, or it is ignored), because
// what it reads there decides which listener it trusts and which proxy it writes for
// every profile.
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
