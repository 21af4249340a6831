/*
 * Formats a printf-style message after kTunnelTag and hands it to LogLine as one line. The size is
 * measured first on a copy of the argument list, because a va_list can be consumed only once.
 */
#include "helper/tunnel/tun_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "helper/log.h"

namespace helper::tunnel {

void TunLogf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string line = kTunnelTag;
  if (n > 0) {
    size_t start = line.size();
    // The extra byte holds the terminator vsnprintf writes, and the next line trims it off.
    line.resize(start + static_cast<size_t>(n) + 1);
    std::vsnprintf(line.data() + start, static_cast<size_t>(n) + 1, format, args);
    line.resize(start + static_cast<size_t>(n));
  }
  va_end(args);
  LogLine(line);
}

}  // namespace helper::tunnel
