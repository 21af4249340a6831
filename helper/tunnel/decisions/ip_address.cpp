/*
 * Parses and prints IPv4 and IPv6 text with hand-written scanners, storing every address as 16
 * bytes, with IPv4 in the mapped ::ffff:0:0/96 form. Parse picks ParseV4 when the text has no
 * colon; otherwise ParseV6 splits at "::" and reads each side with ParseGroups. The predicates and
 * ToString test the mapped prefix to choose IPv4 or IPv6 handling, and ParseCidr builds on Parse.
 */
#include "helper/tunnel/decisions/ip_address.h"

#include <cstdio>
#include <vector>

namespace vexa::helper::tunnel {

namespace {

// The first 12 bytes of every stored IPv4 address; IsV4 recognises IPv4 by them.
constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::optional<std::array<uint8_t, 4>> ParseV4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= s.size() || s[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t start = pos;
    int value = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      value = value * 10 + (s[pos] - '0');
      // At most three digits and no value above 255: "256" fails at its third digit, "1234" at its
      // fourth.
      if (value > 255 || pos - start >= 3) return std::nullopt;
      ++pos;
    }
    size_t digits = pos - start;
    // An empty part, as in "1..2.3", fails here as well.
    if (digits == 0 || (digits > 1 && s[start] == '0')) return std::nullopt;  // no octal forms
    out[part] = static_cast<uint8_t>(value);
  }
  // Trailing text such as a port or a fifth part fails the parse.
  if (pos != s.size()) return std::nullopt;
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Groups of one side of "::" (or of a whole address without it); an IPv4 tail counts
// as two groups and is allowed only when `allowV4Tail`.
std::optional<std::vector<uint16_t>> ParseGroups(std::string_view s, bool allowV4Tail) {
  std::vector<uint16_t> groups;
  // An empty side of "::", as in "::1" or "fe80::", contributes no groups.
  if (s.empty()) return groups;
  size_t pos = 0;
  while (true) {
    size_t end = s.find(':', pos);
    std::string_view field = s.substr(pos, end == std::string_view::npos ? s.size() - pos : end - pos);
    if (end == std::string_view::npos && allowV4Tail && field.find('.') != std::string_view::npos) {
      auto v4 = ParseV4(field);
      if (!v4) return std::nullopt;
      groups.push_back(static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      groups.push_back(static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      return groups;
    }
    // An empty field (a lone leading or trailing colon) or one of more than four hex digits fails.
    if (field.empty() || field.size() > 4) return std::nullopt;
    uint32_t value = 0;
    for (char c : field) {
      int h = HexValue(c);
      if (h < 0) return std::nullopt;
      value = value << 4 | static_cast<uint32_t>(h);
    }
    groups.push_back(static_cast<uint16_t>(value));
    if (end == std::string_view::npos) return groups;
    pos = end + 1;
  }
}

std::optional<std::array<uint8_t, 16>> ParseV6(std::string_view s) {
  std::vector<uint16_t> groups;
  size_t gap = s.find("::");
  if (gap != std::string_view::npos) {
    // Two "::" gaps, as in "1::2::3", are refused.
    if (s.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
    auto head = ParseGroups(s.substr(0, gap), false);
    auto tail = ParseGroups(s.substr(gap + 2), true);
    // The gap must stand for at least one zero group, so seven explicit groups at most.
    if (!head || !tail || head->size() + tail->size() > 7) return std::nullopt;
    groups = *head;
    // Example "fe80::1": head [fe80] is padded with zeros to 7 groups, then the tail [1] completes
    // the 8.
    groups.resize(8 - tail->size(), 0);
    groups.insert(groups.end(), tail->begin(), tail->end());
  } else {
    auto all = ParseGroups(s, true);
    // Without "::" exactly eight groups are needed, a dotted tail counting as two.
    if (!all || all->size() != 8) return std::nullopt;
    groups = *all;
  }
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(groups[i]);
  }
  return out;
}

}  // namespace

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    auto v4 = ParseV4(text);
    if (!v4) return std::nullopt;
    return FromV4(*v4);
  }
  auto v6 = ParseV6(text);
  if (!v6) return std::nullopt;
  return FromV6(*v6);
}

IpAddress IpAddress::FromV4(const std::array<uint8_t, 4>& bytes) {
  IpAddress a;
  for (size_t i = 0; i < 12; ++i) a.bytes_[i] = kV4MappedPrefix[i];
  for (size_t i = 0; i < 4; ++i) a.bytes_[12 + i] = bytes[i];
  return a;
}

IpAddress IpAddress::FromV6(const std::array<uint8_t, 16>& bytes) {
  IpAddress a;
  a.bytes_ = bytes;
  return a;
}

bool IpAddress::IsV4() const {
  for (size_t i = 0; i < 12; ++i)
    if (bytes_[i] != kV4MappedPrefix[i]) return false;
  return true;
}

std::array<uint8_t, 4> IpAddress::V4() const { return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]}; }

bool IpAddress::IsUnspecified() const {
  if (IsV4()) return V4() == std::array<uint8_t, 4>{0, 0, 0, 0};
  for (uint8_t b : bytes_)
    if (b != 0) return false;
  return true;
}

bool IpAddress::IsLoopback() const {
  // Any 127.x.y.z counts, while for IPv6 only ::1 does.
  if (IsV4()) return bytes_[12] == 127;
  for (size_t i = 0; i < 15; ++i)
    if (bytes_[i] != 0) return false;
  return bytes_[15] == 1;
}

int IpAddress::LeadingOnes() const {
  size_t first = IsV4() ? 12 : 0;
  int ones = 0;
  for (size_t i = first; i < 16; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      if (!(bytes_[i] >> bit & 1)) return ones;
      ++ones;
    }
  }
  return ones;
}

std::string IpAddress::ToString() const {
  char buf[64];
  if (IsV4()) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
    return buf;
  }
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);
  // RFC 5952: compress the longest run (first of equals) of two or more zero groups.
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Strict > keeps the first of equal runs, and a single zero group is never compressed:
    // 2001:db8:0:0:1:0:0:1 prints as 2001:db8::1:0:0:1.
    if (j - i > bestLen && j - i >= 2) bestStart = i, bestLen = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    // No colon is added right after "::", which already ends in one.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  return out;
}

std::optional<IpPrefix> ParseCidr(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = IpAddress::Parse(text.substr(0, slash));
  std::string_view bits = text.substr(slash + 1);
  if (!address || bits.empty() || bits.size() > 3) return std::nullopt;
  int length = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + (c - '0');
  }
  // The family, and so the 32 or 128 limit, follows from whether the address text has a colon.
  const bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  const int max = v4 ? 32 : 128;
  if (length > max) return std::nullopt;
  // The network address: host bits cleared.
  auto bytes = address->Bytes();
  const int skip = v4 ? 96 : 0;
  for (int bit = skip + length; bit < 128; ++bit) bytes[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  return IpPrefix{IpAddress::FromV6(bytes), length};
}

}  // namespace vexa::helper::tunnel
