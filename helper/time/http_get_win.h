#pragma once
// A plain-HTTP GET over WinHTTP whose whole exchange (connect, send, headers and body)
// is bounded by one time-out. The status code is not judged: the body is returned
// whatever it is.
#include <chrono>
#include <string>

#include "common/error.h"

namespace helper {

// `hostPort` is "host" or "host:port" (port 80 by default).
vexa::Result<std::string> httpGet(const std::string& hostPort, const std::string& path,
                                  std::chrono::milliseconds timeout);

}  // namespace helper
