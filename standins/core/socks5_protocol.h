#pragma once
// SOCKS5 wire format (RFC 1928), no I/O: parsing of the client's greeting, request and
// UDP datagram header, and building of the server's replies. Parsers take the bytes
// received so far and say whether more are needed, so a caller can read incrementally.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vexa::devcore {

inline constexpr uint8_t kVersion = 5;
inline constexpr uint8_t kMethodNoAuth = 0x00;
inline constexpr uint8_t kMethodNoneAcceptable = 0xFF;

enum class Command : uint8_t { kConnect = 1, kBind = 2, kUdpAssociate = 3 };
enum class AddressType : uint8_t { kIPv4 = 1, kDomain = 3, kIPv6 = 4 };

// Reply codes of the request reply.
enum class ReplyCode : uint8_t {
  kSucceeded = 0,
  kGeneralFailure = 1,
  kNotAllowed = 2,
  kNetworkUnreachable = 3,
  kHostUnreachable = 4,
  kConnectionRefused = 5,
  kTtlExpired = 6,
  kCommandNotSupported = 7,
  kAddressTypeNotSupported = 8,
};

// A destination: exactly one of the address forms is used, chosen by `type`.
struct Address {
  AddressType type = AddressType::kIPv4;
  std::vector<uint8_t> ip;  // 4 or 16 bytes for kIPv4 / kIPv6
  std::string domain;       // for kDomain (1..255 bytes)
  uint16_t port = 0;

  std::string HostText() const;  // dotted IPv4, RFC 5952-ish IPv6, or the domain
};

enum class ParseStatus { kNeedMore, kDone, kBad };

struct GreetingParse {
  ParseStatus status = ParseStatus::kNeedMore;
  size_t consumed = 0;
  bool offers_no_auth = false;
};
// VER NMETHODS METHODS...
GreetingParse ParseGreeting(std::span<const uint8_t> bytes);

struct RequestParse {
  ParseStatus status = ParseStatus::kNeedMore;
  size_t consumed = 0;
  uint8_t command = 0;                      // raw; may be an unknown command
  ReplyCode error = ReplyCode::kSucceeded;  // set with kBad: what to answer
  Address address;
};
// VER CMD RSV ATYP DST.ADDR DST.PORT
RequestParse ParseRequest(std::span<const uint8_t> bytes);

// VER REP RSV ATYP BND.ADDR BND.PORT; `bound` may be empty (all-zero IPv4).
std::vector<uint8_t> BuildReply(ReplyCode code, const std::optional<Address>& bound);

struct UdpDatagram {
  Address address;
  std::span<const uint8_t> payload;
};
// RSV(2) FRAG ATYP DST.ADDR DST.PORT DATA. Fragments (FRAG != 0) and malformed headers
// give nullopt: the relay drops them.
std::optional<UdpDatagram> ParseUdpDatagram(std::span<const uint8_t> bytes);
std::vector<uint8_t> BuildUdpHeader(const Address& from);

}  // namespace vexa::devcore
