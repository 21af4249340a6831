/*
 * Implements the SOCKS5 wire helpers declared in socks5_protocol.h. Each parser looks only at the
 * bytes received so far and returns kNeedMore, kDone with the number of bytes consumed, or kBad,
 * without reading past the span. ParseRequest and ParseUdpDatagram both hand the ATYP/address/port
 * tail to ParseAddress. AppendAddress writes that same layout for BuildReply and BuildUdpHeader.
 * Ports are big-endian on the wire.
 */
#include "standins/core/socks5_protocol.h"

#include <cstdio>

namespace vexa::devcore {

namespace {

// Parses ATYP DST.ADDR DST.PORT at the start of `bytes`.
struct AddressParse {
  // Starting at kNeedMore means every early return on a short buffer asks the caller for more
  // bytes.
  ParseStatus status = ParseStatus::kNeedMore;
  size_t consumed = 0;
  Address address;
  // Separates an unknown ATYP byte from other malformed addresses, so the request reply can be
  // "address type not supported" (8) rather than a general failure (1).
  bool unsupported_type = false;
};

AddressParse ParseAddress(std::span<const uint8_t> bytes) {
  AddressParse out;
  if (bytes.empty()) return out;
  size_t addr_len = 0;
  size_t offset = 1;
  switch (bytes[0]) {
    case static_cast<uint8_t>(AddressType::kIPv4):
      out.address.type = AddressType::kIPv4;
      addr_len = 4;
      break;
    case static_cast<uint8_t>(AddressType::kIPv6):
      out.address.type = AddressType::kIPv6;
      addr_len = 16;
      break;
    case static_cast<uint8_t>(AddressType::kDomain):
      out.address.type = AddressType::kDomain;
      // A domain's total size is only known once its length byte has arrived, so a lone ATYP byte
      // still needs more.
      if (bytes.size() < 2) return out;
      addr_len = bytes[1];
      offset = 2;
      // A zero-length name can never become valid, so it is rejected at once instead of waiting
      // for more bytes.
      if (addr_len == 0) {
        out.status = ParseStatus::kBad;
        return out;
      }
      break;
    default:
      out.status = ParseStatus::kBad;
      out.unsupported_type = true;
      return out;
  }
  // Needs the type byte (plus the length byte for domains), the address and two port bytes. For
  // example, IPv4 needs 1+4+2 = 7 bytes, and the domain "ab" needs 2+2+2 = 6.
  if (bytes.size() < offset + addr_len + 2) return out;
  auto addr = bytes.subspan(offset, addr_len);
  if (out.address.type == AddressType::kDomain) {
    out.address.domain.assign(addr.begin(), addr.end());
    if (out.address.domain.find('\0') != std::string::npos) {
      out.status = ParseStatus::kBad;
      return out;
    }
  } else {
    out.address.ip.assign(addr.begin(), addr.end());
  }
  // Big-endian: the port bytes 0x1F 0x90 give 8080.
  out.address.port = static_cast<uint16_t>(bytes[offset + addr_len] << 8 | bytes[offset + addr_len + 1]);
  out.consumed = offset + addr_len + 2;
  out.status = ParseStatus::kDone;
  return out;
}

// Writes the layout ParseAddress reads; the length byte is emitted only for domains.
void AppendAddress(std::vector<uint8_t>& out, const Address& a) {
  out.push_back(static_cast<uint8_t>(a.type));
  if (a.type == AddressType::kDomain) {
    out.push_back(static_cast<uint8_t>(a.domain.size()));
    out.insert(out.end(), a.domain.begin(), a.domain.end());
  } else {
    out.insert(out.end(), a.ip.begin(), a.ip.end());
  }
  out.push_back(static_cast<uint8_t>(a.port >> 8));
  out.push_back(static_cast<uint8_t>(a.port & 0xFF));
}

}  // namespace

std::string Address::HostText() const {
  char buf[64];
  // If the ip vector has the wrong length for its type, the check fails and the call falls through
  // to returning domain.
  if (type == AddressType::kIPv4 && ip.size() == 4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    return buf;
  }
  if (type == AddressType::kIPv6 && ip.size() == 16) {
    std::string s;
    // Prints eight colon-separated hex groups without leading zeros and without "::" compression.
    // For example, 2001:db8::1 comes out as 2001:db8:0:0:0:0:0:1.
    for (int i = 0; i < 8; ++i) {
      std::snprintf(buf, sizeof buf, "%s%x", i ? ":" : "", ip[2 * i] << 8 | ip[2 * i + 1]);
      s += buf;
    }
    return s;
  }
  return domain;
}

GreetingParse ParseGreeting(std::span<const uint8_t> bytes) {
  GreetingParse out;
  if (bytes.empty()) return out;
  if (bytes[0] != kVersion) {
    out.status = ParseStatus::kBad;
    return out;
  }
  if (bytes.size() < 2) return out;
  size_t n = bytes[1];
  // With no methods listed, no method could ever be chosen, so the greeting is bad.
  if (n == 0) {
    out.status = ParseStatus::kBad;
    return out;
  }
  // VER, NMETHODS, then the methods; NMETHODS 2 means a 4-byte greeting.
  if (bytes.size() < 2 + n) return out;
  for (size_t i = 0; i < n; ++i) {
    // Only the no-auth method matters here; any other offered method is ignored.
    if (bytes[2 + i] == kMethodNoAuth) out.offers_no_auth = true;
  }
  out.consumed = 2 + n;
  out.status = ParseStatus::kDone;
  return out;
}

RequestParse ParseRequest(std::span<const uint8_t> bytes) {
  RequestParse out;
  if (bytes.empty()) return out;
  if (bytes[0] != kVersion) {
    out.status = ParseStatus::kBad;
    out.error = ReplyCode::kGeneralFailure;
    return out;
  }
  // Waits for VER, CMD, RSV and the ATYP byte, so that ParseAddress has something to look at.
  if (bytes.size() < 4) return out;
  // Stored unvalidated; the session answers unknown commands itself.
  out.command = bytes[1];
  if (bytes[2] != 0) {
    out.status = ParseStatus::kBad;
    out.error = ReplyCode::kGeneralFailure;
    return out;
  }
  AddressParse addr = ParseAddress(bytes.subspan(3));
  if (addr.status == ParseStatus::kNeedMore) return out;
  if (addr.status == ParseStatus::kBad) {
    out.status = ParseStatus::kBad;
    out.error = addr.unsupported_type ? ReplyCode::kAddressTypeNotSupported : ReplyCode::kGeneralFailure;
    return out;
  }
  out.address = std::move(addr.address);
  // Counts the three header bytes plus the address tail, so the caller can erase exactly this
  // request.
  out.consumed = 3 + addr.consumed;
  out.status = ParseStatus::kDone;
  return out;
}

std::vector<uint8_t> BuildReply(ReplyCode code, const std::optional<Address>& bound) {
  std::vector<uint8_t> out{kVersion, static_cast<uint8_t>(code), 0};
  if (bound) {
    AppendAddress(out, *bound);
  } else {
    AppendAddress(out, Address{AddressType::kIPv4, {0, 0, 0, 0}, {}, 0});
  }
  return out;
}

std::optional<UdpDatagram> ParseUdpDatagram(std::span<const uint8_t> bytes) {
  // The first two bytes are reserved and the third is FRAG. Requiring all three to be zero rejects
  // fragments, and size 4 guarantees the ATYP byte.
  if (bytes.size() < 4 || bytes[0] != 0 || bytes[1] != 0 || bytes[2] != 0) return std::nullopt;
  AddressParse addr = ParseAddress(bytes.subspan(3));
  if (addr.status != ParseStatus::kDone) return std::nullopt;
  // The payload is a view into the caller's buffer and is valid only while that buffer is
  // untouched.
  return UdpDatagram{std::move(addr.address), bytes.subspan(3 + addr.consumed)};
}

std::vector<uint8_t> BuildUdpHeader(const Address& from) {
  // Two reserved bytes and a zero FRAG, then the sender's address; the caller sends the payload
  // after this header.
  std::vector<uint8_t> out{0, 0, 0};
  AppendAddress(out, from);
  return out;
}

}  // namespace vexa::devcore
