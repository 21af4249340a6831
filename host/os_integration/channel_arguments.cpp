/*
 * Reads typed entries from a method call's argument map for the native channels. Entry does the
 * keyed lookup and accepts a null map. Each typed reader accepts only its own variant type. The
 * two request readers combine these readers with defaults and a port-range check, and give nothing
 * for a request the channel cannot act on.
 */
#include "host/os_integration/channel_arguments.h"

#include "host/os_integration/core_port.h"

namespace vexa::osint {
namespace {

// Keys are looked up as string values, so an entry stored under a key of another type never
// matches.
const flutter::EncodableValue* Entry(const flutter::EncodableMap* map, const char* key) {
  if (map == nullptr) return nullptr;
  const auto found = map->find(flutter::EncodableValue(std::string(key)));
  return found == map->end() ? nullptr : &found->second;
}

}  // namespace

const flutter::EncodableMap* ArgumentMap(const flutter::EncodableValue* arguments) {
  return arguments == nullptr ? nullptr : std::get_if<flutter::EncodableMap>(arguments);
}

std::optional<int32_t> IntArgument(const flutter::EncodableMap* map, const char* key) {
  const flutter::EncodableValue* value = Entry(map, key);
  if (value == nullptr) return std::nullopt;
  if (const auto* small = std::get_if<int32_t>(value)) return *small;
  if (const auto* large = std::get_if<int64_t>(value)) {
    // Going through the unsigned types keeps the cut to 32 bits well defined. For example,
    // 4294967297 (2^32 + 1) gives 1 and 4294967295 gives -1, while 70000 passes through unchanged
    // and is left to the callers' range checks.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*large)));
  }
  return std::nullopt;
}

std::optional<bool> BoolArgument(const flutter::EncodableMap* map, const char* key) {
  const flutter::EncodableValue* value = Entry(map, key);
  if (value == nullptr) return std::nullopt;
  if (const auto* flag = std::get_if<bool>(value)) return *flag;
  return std::nullopt;
}

std::optional<std::string> StringArgument(const flutter::EncodableMap* map, const char* key) {
  const flutter::EncodableValue* value = Entry(map, key);
  if (value == nullptr) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(value)) return *text;
  return std::nullopt;
}

std::optional<EnableRequest> ReadEnableRequest(const flutter::EncodableValue* arguments) {
  const flutter::EncodableMap* map = ArgumentMap(arguments);
  if (map == nullptr) return std::nullopt;
  // A missing or wrongly typed host becomes empty and a missing port becomes 0, and the check
  // below rejects both.
  EnableRequest request{StringArgument(map, "host").value_or(""), IntArgument(map, "port").value_or(0)};
  // Because of the 32-bit cut, a port sent as 4294967376 (2^32 + 80) arrives here as 80 and is
  // accepted.
  if (request.host.empty() || !IsProxyPort(request.port)) return std::nullopt;
  return request;
}

std::optional<TunnelStateRequest> ReadTunnelStateRequest(const flutter::EncodableValue* arguments) {
  const flutter::EncodableMap* map = ArgumentMap(arguments);
  if (map == nullptr) return std::nullopt;
  // A missing "connected" means a disconnect, and a missing port means kDefaultCorePort.
  const TunnelStateRequest request{BoolArgument(map, "connected").value_or(false),
                                   IntArgument(map, "port").value_or(kDefaultCorePort)};
  // Only a connect needs a usable port.
  if (request.connected && !IsProxyPort(request.port)) return std::nullopt;
  return request;
}

}  // namespace vexa::osint
