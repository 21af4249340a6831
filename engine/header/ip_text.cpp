// IpAddress text: parsing and printing without OS calls, so every platform reads and
// writes the same texts (RFC 4291 section 2.2 forms in, RFC 5952 out).
#include <cstdio>
#include <vector>

#include "engine/header/ip_address.h"
#include "engine/header/wire.h"

namespace vexa::engine {

namespace {

// Accepts exactly four dotted decimal parts, each 0 to 255 with no leading zero; any text after
// the fourth part fails.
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
      // Checking on every digit stops the loop at 255 or at a fourth digit, so `value` never grows
      // large.
      if (value > 255 || pos - start >= 3) return std::nullopt;
      ++pos;
    }
    size_t digits = pos - start;
    // "0" alone is allowed; "01" is rejected.
    if (digits == 0 || (digits > 1 && s[start] == '0')) return std::nullopt;  // no octal forms
    out[size_t(part)] = uint8_t(value);
  }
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
// as two groups and is allowed only when `allow_v4_tail`.
std::optional<std::vector<uint16_t>> ParseGroups(std::string_view s, bool allow_v4_tail) {
  std::vector<uint16_t> groups;
  // An empty side of "::" gives no groups; for example, the head of "::1".
  if (s.empty()) return groups;
  size_t pos = 0;
  while (true) {
    size_t end = s.find(':', pos);
    std::string_view field = s.substr(pos, end == std::string_view::npos ? s.size() - pos : end - pos);
    if (end == std::string_view::npos && allow_v4_tail && field.find('.') != std::string_view::npos) {
      auto v4 = ParseV4(field);
      if (!v4) return std::nullopt;
      groups.push_back(wire::Load16(v4->data()));
      groups.push_back(wire::Load16(v4->data() + 2));
      return groups;
    }
    // An empty field, as in "1:::2", or a field of more than four hex digits fails.
    if (field.empty() || field.size() > 4) return std::nullopt;
    uint32_t value = 0;
    for (char c : field) {
      int h = HexValue(c);
      if (h < 0) return std::nullopt;
      value = value << 4 | uint32_t(h);
    }
    groups.push_back(uint16_t(value));
    if (end == std::string_view::npos) return groups;
    pos = end + 1;
  }
}

std::optional<std::array<uint8_t, 16>> ParseV6(std::string_view s) {
  std::vector<uint16_t> groups;
  size_t gap = s.find("::");
  if (gap != std::string_view::npos) {
    if (s.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
    auto head = ParseGroups(s.substr(0, gap), false);
    auto tail = ParseGroups(s.substr(gap + 2), true);
    // With "::" at most seven groups may be written, because the gap must stand for at least one
    // zero group.
    if (!head || !tail || head->size() + tail->size() > 7) return std::nullopt;
    groups = *head;
    // For example, "fdfe::1" has head [fdfe] and tail [1]. Padding to 7 gives fdfe followed by six
    // zeros, and appending the tail makes eight groups.
    groups.resize(8 - tail->size(), 0);
    groups.insert(groups.end(), tail->begin(), tail->end());
  } else {
    auto all = ParseGroups(s, true);
    if (!all || all->size() != 8) return std::nullopt;
    groups = *all;
  }
  std::array<uint8_t, 16> out{};
  // Each group is stored big-endian, the wire order.
  for (size_t i = 0; i < 8; ++i) wire::Store16(out.data() + 2 * i, groups[i]);
  return out;
}

std::string DottedText(const uint8_t* b) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

}  // namespace

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    auto v4 = ParseV4(text);
    if (!v4) return std::nullopt;
    return V4(v4->data());
  }
  auto v6 = ParseV6(text);
  if (!v6) return std::nullopt;
  return V6(v6->data());
}

std::string IpAddress::ToString() const {
  if (!v6) return DottedText(bytes.data());
  // The mapped form is checked before compression, so ::ffff:102:304 prints as ::ffff:1.2.3.4.
  if (IsV4Mapped()) return "::ffff:" + DottedText(bytes.data() + 12);
  uint16_t groups[8];
  for (size_t i = 0; i < 8; ++i) groups[i] = wire::Load16(bytes.data() + 2 * i);
  // Compress the longest run (the first of equals) of two or more zero groups.
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict > keeps the first of equal runs, and a lone zero group stays "0". For example,
    // 1:0:0:2:0:0:0:3 prints as 1:0:0:2::3.
    if (j - i > best_len && j - i >= 2) best_start = i, best_len = j - i;
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // This skips the run. The next group then gets no extra colon, because the text already ends
      // in ':'.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    // Lower-case hex without leading zeros.
    std::snprintf(buf, sizeof buf, "%x", unsigned(groups[i]));
    out += buf;
  }
  return out;
}

}  // namespace vexa::engine
