/*
 * Formats a printf-style message, puts the tunnel tag in front and writes it as one log line.
 */
#include "helper/tunnel/decisions/tun_log.h"

#include <cstdarg>
#include <string>

#include "helper/logging/log.h"

namespace vexa::helper::tunnel {

void TunLogf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line = kTunnelTag + FormatV(format, args);
  va_end(args);
  LogLine(line);
}

}  // namespace vexa::helper::tunnel
