#pragma once
// The SOCKS5 proxy as the engine is given it: where it listens, and the credentials it
// asks for (RFC 1929) when it asks for any. Plain data; the service fills it from the
// core's port, vexatun from its --proxy URL (ParseProxyUrl, protocol.h).
#include <optional>
#include <string>

#include "engine/header/ip_address.h"

namespace vexa::engine {

struct ProxyCredentials {
  std::string username;  // 1 to 255 bytes
  std::string password;  // at most 255 bytes
};

struct ProxyTarget {
  Endpoint endpoint;
  std::optional<ProxyCredentials> credentials;  // nullopt: no authentication offered
};

}  // namespace vexa::engine
