#pragma once
// An HTTP or HTTPS GET over WinHTTP whose whole exchange (connect, send, headers and
// body) is bounded by one time-out. The status code is not judged: the body is returned
// whatever it is. HTTPS leaves every certificate check of WinHTTP in force (chain to a
// trusted root, name, validity): a certificate that fails one is a failed request.
#include <chrono>
#include <string>

#include "common/error.h"

namespace vexa::helper {

enum class HttpScheme { kHttp, kHttps };

// `host_port` is "host" or "host:port" (port 80 for HTTP, 443 for HTTPS by default).
vexa::Result<std::string> HttpGet(const std::string& host_port, const std::string& path,
                                  std::chrono::milliseconds timeout, HttpScheme scheme = HttpScheme::kHttp);

}  // namespace vexa::helper
