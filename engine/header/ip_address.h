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
  // An IPv6 address and the IPv4 address it maps (::ffff:a.b.c.d) differ here: the two are
  // different addresses on the wire. Unmapped() gives the IPv4 form where a caller means
  // the host rather than the wire address.
  bool operator==(const IpAddress&) const = default;

  bool IsV4Mapped() const;     // ::ffff:0:0/96
  IpAddress Unmapped() const;  // the IPv4 address of an IPv4-mapped one; itself otherwise
  bool IsUnspecified() const;  // 0.0.0.0 or ::
  bool IsLoopback() const;     // 127/8 or ::1

  // Dotted text for IPv4; RFC 5952 text for IPv6, IPv4-mapped ones as "::ffff:a.b.c.d".
  // The same on every platform: no C library call.
  std::string ToString() const;
  // Parses dotted IPv4 (four decimal parts, no leading zeros) or IPv6 text (with an IPv4
  // tail allowed); nullopt when it is neither. No zone, no brackets, no spaces.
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
