#pragma once
// IPv4/IPv6 address text parsing and printing without OS calls. IPv4 addresses are held
// in their IPv4-mapped IPv6 form, so an IPv4 address and its "::ffff:a.b.c.d" spelling
// compare equal.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::helper::tunnel {

class IpAddress {
 public:
  static std::optional<IpAddress> Parse(std::string_view text);
  static IpAddress FromV4(const std::array<uint8_t, 4>& bytes);
  static IpAddress FromV6(const std::array<uint8_t, 16>& bytes);  // v4-mapped stays mapped (== v4)

  // True for an IPv4 address and for an IPv4-mapped IPv6 address.
  bool IsV4() const;
  std::array<uint8_t, 4> V4() const;  // meaningful only when IsV4()
  const std::array<uint8_t, 16>& Bytes() const { return bytes_; }
  bool IsUnspecified() const;  // 0.0.0.0 or ::
  bool IsLoopback() const;     // 127/8 or ::1
  // Number of leading one bits (of the IPv4 form for IPv4 addresses).
  int LeadingOnes() const;
  // Dotted text for IPv4 (and IPv4-mapped) addresses, RFC 5952 text otherwise.
  std::string ToString() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

// "fdfe::/64" -> network address and prefix length; nullopt when malformed.
struct IpPrefix {
  IpAddress address;
  int length = 0;
};
std::optional<IpPrefix> ParseCidr(std::string_view text);

}  // namespace vexa::helper::tunnel
