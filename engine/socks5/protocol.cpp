#include "engine/socks5/protocol.h"

#include <cstring>
#include <optional>

#include "engine/header/wire.h"

namespace vexa::engine {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // A '%' needs two following characters, so "%4" at the end fails; "a%3Ab" decodes to "a:b".
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += char(hi * 16 + lo);
    i += 2;
  }
  return out;
}

vexa::Error Bad(std::string_view url, const char* why) {
  return vexa::Error{"invalid proxy url \"" + std::string(url) + "\": " + why};
}

void PutAddress(std::vector<uint8_t>& v, const Endpoint& e) {
  // Address type 4 is IPv6, 1 IPv4, followed by size() address bytes and the port.
  v.push_back(e.addr.v6 ? 4 : 1);
  v.insert(v.end(), e.addr.bytes.begin(), e.addr.bytes.begin() + e.addr.size());
  wire::Append16(v, e.port);
}

}  // namespace

vexa::Result<ProxyAddress> ParseProxyUrl(std::string_view url) {
  constexpr std::string_view kScheme = "socks5://";
  if (url.substr(0, kScheme.size()) != kScheme) return Bad(url, "scheme must be socks5");
  std::string_view rest = url.substr(kScheme.size());
  // One trailing slash is tolerated and dropped.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  ProxyAddress p;
  // rfind takes the last '@', so an unencoded '@' in the password stays with the credentials.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view cred = rest.substr(0, at);
    rest = rest.substr(at + 1);
    // The split is at the first ':', so a password may contain ':'; with no colon the password is
    // empty.
    auto colon = cred.find(':');
    auto user = PercentDecode(cred.substr(0, colon));
    auto pass =
        colon == std::string_view::npos ? std::optional<std::string>("") : PercentDecode(cred.substr(colon + 1));
    if (!user || !pass) return Bad(url, "bad percent-encoding in credentials");
    // Each length travels as one byte in the authentication message, hence the 255-byte limits.
    if (user->empty() || user->size() > 255 || pass->size() > 255)
      return Bad(url, "user name must be 1 to 255 bytes and password at most 255");
    p.username = *user;
    p.password = *pass;
  }
  std::string_view port_text;
  // A bracketed host such as "[::1]:1080" keeps its colons; an unbracketed host is split at its
  // last colon.
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
      return Bad(url, "expected [address]:port");
    p.host = std::string(rest.substr(1, close - 1));
    port_text = rest.substr(close + 2);
  } else {
    auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return Bad(url, "missing port");
    p.host = std::string(rest.substr(0, colon));
    port_text = rest.substr(colon + 1);
  }
  if (p.host.empty()) return Bad(url, "missing host");
  // Five digits at most keeps the sum from overflowing, and 99999 then fails the range check.
  if (port_text.empty() || port_text.size() > 5) return Bad(url, "bad port");
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return Bad(url, "bad port");
    port = port * 10 + unsigned(c - '0');
  }
  if (port == 0 || port > 65535) return Bad(url, "port out of range");
  p.port = uint16_t(port);
  return p;
}

std::vector<uint8_t> EncodeGreeting(bool offer_password) {
  // Version 5, one method offered: 2 for username and password, 0 for none.
  if (offer_password) return {5, 1, 2};
  return {5, 1, 0};
}

std::vector<uint8_t> EncodePasswordAuth(const std::string& user, const std::string& password) {
  // Subnegotiation version 1, then each field prefixed by its one-byte length.
  std::vector<uint8_t> v{1, uint8_t(user.size())};
  v.insert(v.end(), user.begin(), user.end());
  v.push_back(uint8_t(password.size()));
  v.insert(v.end(), password.begin(), password.end());
  return v;
}

std::vector<uint8_t> EncodeRequest(uint8_t command, const Endpoint& destination) {
  std::vector<uint8_t> v{5, command, 0};
  PutAddress(v, destination);
  return v;
}

std::vector<uint8_t> EncodeDomainRequest(uint8_t command, std::string_view host, uint16_t port) {
  std::vector<uint8_t> v;
  // Five bytes of header and length, then the name, then two port bytes.
  v.reserve(7 + host.size());
  v.insert(v.end(), {5, command, 0, 3, uint8_t(host.size())});
  v.insert(v.end(), host.begin(), host.end());
  wire::Append16(v, port);
  return v;
}

int ParseReply(std::span<const uint8_t> b, SocksReply& out) {
  if (b.size() < 4) return 0;
  // The version must be 5 and the reserved byte zero; the reply code in b[1] is stored for the
  // caller to judge.
  if (b[0] != 5 || b[2] != 0) return -1;
  size_t need;
  switch (b[3]) {
    case 1:
      need = 4 + 4 + 2;
      break;
    case 4:
      need = 4 + 16 + 2;
      break;
    case 3:
      if (b.size() < 5) return 0;
      // A named address needs its length byte first; a 9-byte name makes 4+1+9+2 = 16 bytes,
      // against 10 for IPv4 and 22 for IPv6.
      need = 4 + 1 + b[4] + 2;
      break;
    default:
      return -1;
  }
  if (b.size() < need) return 0;
  out.code = b[1];
  out.bound = {};
  if (b[3] == 1) out.bound.addr = IpAddress::V4(&b[4]);
  if (b[3] == 4) out.bound.addr = IpAddress::V6(&b[4]);
  // A named bound address leaves the bound endpoint empty, port included.
  if (b[3] != 3) out.bound.port = wire::Load16(&b[need - 2]);
  return int(need);
}

std::string ReplyCodeText(uint8_t code) {
  static const char* kTexts[] = {"succeeded",           "general failure",       "not allowed by ruleset",
                                 "network unreachable", "host unreachable",      "connection refused",
                                 "TTL expired",         "command not supported", "address type not supported"};
  // Codes 0 to 8 have texts; any higher one is shown by number.
  if (code < sizeof kTexts / sizeof kTexts[0]) return kTexts[code];
  return "reply code " + std::to_string(code);
}

size_t UdpHeaderSize(const Endpoint& e) { return 4 + e.addr.size() + 2; }

size_t WriteUdpHeader(uint8_t* out, const Endpoint& e) {
  // Two reserved zero bytes and fragment number 0, then the address type.
  out[0] = out[1] = out[2] = 0;
  out[3] = e.addr.v6 ? 4 : 1;
  std::memcpy(out + 4, e.addr.bytes.data(), e.addr.size());
  wire::Store16(out + 4 + e.addr.size(), e.port);
  return UdpHeaderSize(e);
}

size_t UdpDomainHeaderSize(std::string_view host) { return 4 + 1 + host.size() + 2; }

size_t WriteUdpDomainHeader(uint8_t* out, std::string_view host, uint16_t port) {
  out[0] = out[1] = out[2] = 0;
  out[3] = 3;
  out[4] = uint8_t(host.size());
  std::memcpy(out + 5, host.data(), host.size());
  wire::Store16(out + 5 + host.size(), port);
  return UdpDomainHeaderSize(host);
}

bool ParseUdpDatagram(std::span<const uint8_t> d, Endpoint& from, std::span<const uint8_t>& payload) {
  // d[2] is the fragment number; any nonzero value is refused.
  if (d.size() < 4 || d[2] != 0) return false;  // fragments are not supported
  size_t alen;
  if (d[3] == 1)
    alen = 4;
  else if (d[3] == 4)
    alen = 16;
  else if (d[3] == 3 && d.size() > 4)
    alen = 1 + size_t(d[4]);
  else
    return false;
  if (d.size() < 4 + alen + 2) return false;
  if (d[3] == 3)
    from.addr = IpAddress{};  // a name: the caller knows whom it asked
  else
    from.addr = d[3] == 1 ? IpAddress::V4(&d[4]) : IpAddress::V6(&d[4]);
  from.port = wire::Load16(&d[4 + alen]);
  // The payload starts after 4 header bytes, the address and 2 port bytes.
  payload = d.subspan(6 + alen);
  return true;
}

}  // namespace vexa::engine
