#pragma once
// An IPv4 or IPv6 address as the stack sees it on the wire (network byte order).
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::engine {

struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first four bytes

  static IpAddress V4(const uint8_t* b) {
    IpAddress a;
    std::memcpy(a.bytes.data(), b, 4);
    return a;
  }
  static IpAddress V6(const uint8_t* b) {
    IpAddress a;
    a.v6 = true;
    std::memcpy(a.bytes.data(), b, 16);
    return a;
  }
  size_t size() const { return v6 ? 16 : 4; }
  bool operator==(const IpAddress&) const = default;

  // Dotted or colon text form.
  std::string ToString() const;
  // Parses dotted IPv4 or IPv6 text; nullopt when it is neither.
  static std::optional<IpAddress> Parse(std::string_view text);
};

// One side of a transport flow.
struct Endpoint {
  IpAddress addr;
  uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
  std::string ToString() const;  // "1.2.3.4:80" or "[::1]:80"
};

// A transport flow as the device delivers it: the operating system's side is `client`,
// the destination it wants to reach is `server`.
struct FlowKey {
  Endpoint client;
  Endpoint server;
  bool operator==(const FlowKey&) const = default;
};

struct FlowKeyHash {
  size_t operator()(const FlowKey& k) const noexcept;
};

}  // namespace vexa::engine
