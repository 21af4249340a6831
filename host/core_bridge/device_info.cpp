/*
 * Builds the device description the core's Startup receives. BuildDeviceInfoJson writes a one-line
 * JSON object with fixed keys in a fixed order. It escapes the device name, OS version and app
 * version through EscapeDeviceInfoValue and names the architecture through ArchitectureName.
 * Base64Encode then turns that JSON into plain text.
 */
#include "host/core_bridge/device_info.h"

namespace vexa::core_bridge {

std::string EscapeDeviceInfoValue(std::string_view value) {
  std::string out;
  // The reservation covers input with nothing to escape; each escaped byte adds one more
  // character, so two letters around a tab grow from three bytes to four.
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

const char* ArchitectureName(uint16_t processor_architecture) {
  switch (processor_architecture) {
    case 9:
      return "x86_64";
    case 12:
      return "arm64";
    case 0:
      return "x86";
    default:
      return "unknown";
  }
}

std::string BuildDeviceInfoJson(const DeviceFacts& facts) {
  std::string json = "{\"AppName\":\"vexaapp\",\"DeviceName\":\"";
  json += EscapeDeviceInfoValue(facts.device_name);
  json += "\",\"OS\":\"windows\",\"OSVersion\":\"";
  json += EscapeDeviceInfoValue(facts.os_version);
  json += "\",\"OSArch\":\"";
  json += ArchitectureName(facts.processor_architecture);
  json += "\",\"AppVersion\":\"";
  json += EscapeDeviceInfoValue(kAppVersion);
  json += "\",\"BuildNumber\":\"";
  json += kBuildNumber;
  json += "\",\"PackageName\":\"com.vexalabs.vexaapp\"}";
  return json;
}

std::string Base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every started group of three bytes yields four characters: 5 bytes give (5 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                 static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // At most two bytes are left after the whole groups. One byte gives two characters plus "==",
  // and two bytes give three plus "=": "ab" encodes to "YWI=".
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace vexa::core_bridge
