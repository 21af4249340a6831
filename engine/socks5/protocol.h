#pragma once
// The SOCKS5 protocol (RFC 1928) with username/password authentication (RFC 1929):
// message encoding and incremental reply parsing, with no I/O. The asynchronous
// client that drives these over a socket lives in client.h.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "engine/header/ip_address.h"

namespace vexa::engine {

struct ProxyAddress {
  std::string host;
  uint16_t port = 0;
  std::string username;  // empty: no authentication offered
  std::string password;
};

// Parses "socks5://[user[:password]@]host:port" (IPv6 hosts in brackets; user and
// password may be percent-encoded).
vexa::Result<ProxyAddress> ParseProxyUrl(std::string_view url);

inline constexpr uint8_t kSocksConnect = 1;
inline constexpr uint8_t kSocksUdpAssociate = 3;

std::vector<uint8_t> EncodeGreeting(bool offer_password);
// RFC 1929 request; user and password must each be 1..255 bytes.
std::vector<uint8_t> EncodePasswordAuth(const std::string& user, const std::string& password);
std::vector<uint8_t> EncodeRequest(uint8_t command, const Endpoint& destination);
// A request naming a host (address type 3); `host` must be 1 to 255 bytes.
std::vector<uint8_t> EncodeDomainRequest(uint8_t command, std::string_view host, uint16_t port);

// Result of feeding bytes to a reply parser: the message size once complete, 0 while
// more bytes are needed, or -1 when the bytes cannot be a valid reply.
struct SocksReply {
  uint8_t code = 0xff;  // REP field (0 = succeeded)
  Endpoint bound;       // BND.ADDR/BND.PORT; a domain-name answer leaves it empty
};
int ParseReply(std::span<const uint8_t> bytes, SocksReply& out);
std::string ReplyCodeText(uint8_t code);

// UDP relay header (RSV RSV FRAG ATYP ADDR PORT). Write returns the header size.
size_t UdpHeaderSize(const Endpoint& e);
size_t WriteUdpHeader(uint8_t* out, const Endpoint& e);
// The same naming a host (address type 3; 1 to 255 bytes) and a port.
size_t UdpDomainHeaderSize(std::string_view host);
size_t WriteUdpDomainHeader(uint8_t* out, std::string_view host, uint16_t port);
// Parses a datagram from the relay; false for fragments or truncation. A source given
// as a host name leaves `from.addr` unspecified (0.0.0.0) with its port set.
bool ParseUdpDatagram(std::span<const uint8_t> datagram, Endpoint& from, std::span<const uint8_t>& payload);

}  // namespace vexa::engine
