#pragma once
// The device information handed to the core's Startup: a one-line JSON object in a
// fixed key order, Base64-encoded.
#include <cstdint>
#include <string>
#include <string_view>

namespace vexa::core_bridge {

inline constexpr const char* kAppVersion = "1.0.41+42";
inline constexpr const char* kBuildNumber = "42";

struct DeviceFacts {
  std::string device_name;                   // UTF-8; empty when unknown
  std::string os_version;                    // "major.minor.build"; empty when unknown
  uint16_t processor_architecture = 0xFFFF;  // as GetNativeSystemInfo reports it
};

// Escapes tab, LF, CR, double quote and backslash; every other byte is copied as is.
std::string EscapeDeviceInfoValue(std::string_view value);
// 9 -> "x86_64", 12 -> "arm64", 0 -> "x86", else "unknown".
const char* ArchitectureName(uint16_t processor_architecture);
std::string BuildDeviceInfoJson(const DeviceFacts& facts);
// RFC 4648 standard alphabet with "=" padding, no line breaks.
std::string Base64Encode(std::string_view bytes);

}  // namespace vexa::core_bridge
