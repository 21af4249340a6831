#pragma once
// How the host's native channels read method-call arguments. Arguments count only when
// they are a map; entries are read by string key and only from a value of the expected
// type, so a missing entry and one of another type both give the caller's default.
#include <flutter/encodable_value.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vexa::osint {

// The argument map, or null when the arguments are absent or not a map.
const flutter::EncodableMap* ArgumentMap(const flutter::EncodableValue* arguments);

// A 32-bit or 64-bit integer entry; a 64-bit value is cut to its low 32 bits.
std::optional<int32_t> IntArgument(const flutter::EncodableMap* map, const char* key);
std::optional<bool> BoolArgument(const flutter::EncodableMap* map, const char* key);
std::optional<std::string> StringArgument(const flutter::EncodableMap* map, const char* key);

// A port a proxy address can name: 1 to 65535.
constexpr bool IsProxyPort(int32_t port) { return port >= 1 && port <= 65535; }

// "enable" on the system-proxy channel: a non-empty "host" text and a "port" from 1 to
// 65535 (a "ProxyServer" naming port 0, -1 or 70000 is no proxy at all).
struct EnableRequest {
  std::string host;
  int32_t port = 0;
};
std::optional<EnableRequest> ReadEnableRequest(const flutter::EncodableValue* arguments);

// "updateState" on the tunnel channel; nothing when the arguments are not a map, or when
// they say connected with a port outside 1 to 65535 (a disconnect ignores the port, so a
// bad one never stands in the way of putting the user's settings back).
struct TunnelStateRequest {
  bool connected = false;
  int32_t port = 7897;
};
std::optional<TunnelStateRequest> ReadTunnelStateRequest(const flutter::EncodableValue* arguments);

}  // namespace vexa::osint
