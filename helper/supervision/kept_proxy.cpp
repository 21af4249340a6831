/*
 * Works on registry values held as raw type and bytes: it builds DWORD and REG_SZ values, reads
 * "ProxyEnable" and "ProxyServer" back out of them, and decides at switch-off whether the kept
 * values go back. DecideKept first checks whether the product's proxy is still in force, matching
 * against the current identities plus the server text written when the values were kept. Failing
 * that, it checks whether the profile already shows the owner's own enable, server and script
 * again.
 */
#include "helper/supervision/kept_proxy.h"

#include <cstring>

#include "common/utf.h"

namespace vexa::helper::supervision {
namespace {

bool IsText(const std::optional<RawValue>& value) {
  return value && (value->type == kRegSz || value->type == kRegExpandSz);
}

// The UTF-16 text of a REG_SZ up to its first NUL, as UTF-8 ("" when it does not decode).
std::string TextOf(const RawValue& value) {
  // Bytes are paired little-endian, so 0x41 0x00 becomes u'A'; an odd trailing byte is dropped.
  std::u16string units(value.bytes.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(value.bytes[2 * i] | (value.bytes[2 * i + 1] << 8));
  // The text is cut at the first NUL; data without a terminator keeps all of its units.
  units.resize(std::char_traits<char16_t>::length(units.c_str()));
  return vexa::Utf16ToUtf8(units).value_or("");
}

}  // namespace

RawValue DwordValue(uint32_t value) {
  RawValue raw{kRegDword, std::vector<uint8_t>(4)};
  // The value is stored little-endian: 7897 (0x1ED9) becomes d9 1e 00 00.
  for (int i = 0; i < 4; ++i) raw.bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return raw;
}

RawValue TextValue(std::string_view text) {
  // Text that is not valid UTF-8 becomes an empty REG_SZ that holds only the terminator.
  const std::u16string units = vexa::Utf8ToUtf16(text).value_or(u"");
  RawValue raw{kRegSz, {}};
  for (char16_t unit : units) {
    raw.bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
    raw.bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  raw.bytes.push_back(0);
  raw.bytes.push_back(0);
  return raw;
}

uint32_t ProxyEnableOf(const ProfileProxyValues& values) {
  const std::optional<RawValue>& v = values.proxy_enable;
  if (!v) return 0;
  if (v->type == kRegDword && v->bytes.size() >= 4) {
    uint32_t n = 0;
    std::memcpy(&n, v->bytes.data(), 4);
    return n;
  }
  if (v->type == kRegQword && v->bytes.size() >= 8) {
    uint64_t n = 0;
    std::memcpy(&n, v->bytes.data(), 8);
    // A QWORD above 32 bits counts as on (1) instead of being truncated, so 0x100000000 does not
    // read as 0.
    return n > 0xFFFFFFFFull ? 1u : static_cast<uint32_t>(n);
  }
  // Any other type, or data too short for its type, reads as off.
  return 0;
}

std::string ProxyServerOf(const ProfileProxyValues& values) {
  return IsText(values.proxy_server) ? TextOf(*values.proxy_server) : std::string();
}

bool ProductProxyInForce(const ProfileProxyValues& now, const std::vector<ProxyIdentity>& ours) {
  if (ProxyEnableOf(now) == 0) return false;
  const std::string server = ProxyServerOf(now);
  for (const ProxyIdentity& identity : ours)
    if (proxyServerStringIsOurs(server, identity)) return true;
  return false;
}

std::optional<ProxyIdentity> IdentityOfServer(std::string_view server) {
  auto [host, port] = splitProxyHostPort(server);
  // When splitProxyHostPort finds no port, no identity is made, so the text adds nothing to the
  // known list.
  if (port.empty()) return std::nullopt;
  return ProxyIdentity{std::string(server), port};
}

KeptOutcome DecideKept(const KeptProxyValues& kept, const ProfileProxyValues& now,
                       const std::vector<ProxyIdentity>& ours) {
  std::vector<ProxyIdentity> known = ours;
  // The server text written at keep time joins `ours`, so a proxy written on a port that is no
  // longer current is still recognised.
  if (auto written = IdentityOfServer(kept.written_server)) known.push_back(*written);
  if (ProductProxyInForce(now, known)) return KeptOutcome::kPutBack;
  // Enable and server are compared as read, so a DWORD 1 matches a QWORD 1; AutoConfigURL must
  // match in both type and bytes.
  const bool own_again = ProxyEnableOf(now) == ProxyEnableOf(kept.own) &&
                         ProxyServerOf(now) == ProxyServerOf(kept.own) &&
                         now.auto_config_url == kept.own.auto_config_url;
  return own_again ? KeptOutcome::kPutBack : KeptOutcome::kChangedByUser;
}

}  // namespace vexa::helper::supervision
