/*
 * Decides where a DNS question is answered, from its name, type and class. Names are first brought
 * to lower case without a trailing dot by Canonical, and the other helpers expect that form.
 * ParseReverseName turns in-addr.arpa and ip6.arpa names into an address prefix, which both the
 * local rule (through InsidePrivateRange) and the mapped-PTR rule use. RouteQuestion checks the
 * mapped-PTR case first, then the local rule, the class and finally whether an A or AAAA name is a
 * host name, falling back to upstream.
 */
#include "engine/dns/names.h"

#include <vector>

#include "engine/dns/message.h"

namespace vexa::engine::dns {
namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// `name` is `zone` itself or a name under it.
bool Under(std::string_view name, std::string_view zone) {
  // The dot before the zone keeps "mylan" from counting as under "lan".
  return name == zone || EndsWith(name, std::string(".") + std::string(zone));
}

struct Range {
  const char* address;
  int bits;
};
// Each entry is a network address and prefix length, parsed on every lookup.
constexpr Range kPrivateRanges[] = {
    {"10.0.0.0", 8},     {"172.16.0.0", 12}, {"192.168.0.0", 16}, {"127.0.0.0", 8},
    {"169.254.0.0", 16}, {"fc00::", 7},      {"fe80::", 10},      {"::1", 128},
};

// Compares the first `bits` bits, most significant first within each byte.
bool PrefixMatches(const IpAddress& a, const IpAddress& b, int bits) {
  for (int i = 0; i < bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((a.bytes[size_t(i / 8)] & mask) != (b.bytes[size_t(i / 8)] & mask)) return false;
  }
  return true;
}

// The prefix lies wholly inside a private range.
bool InsidePrivateRange(const ReversePrefix& p) {
  for (const auto& r : kPrivateRanges) {
    auto range = IpAddress::Parse(r.address);
    // The reverse prefix must be of the same family and at least as long as the range:
    // "1.168.192.in-addr.arpa" (/24) lies inside 192.168/16, while "192.in-addr.arpa" (/8) does
    // not.
    if (range->v6 == p.address.v6 && p.bits >= r.bits && PrefixMatches(p.address, *range, r.bits)) return true;
  }
  return false;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Only lower case, which matches canonical names.
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string Canonical(std::string_view name) {
  // Strips at most one trailing dot and lowers only ASCII letters.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool IsHostName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      // An empty label, from a leading dot or two dots in a row, is refused.
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  // Also refuses a trailing dot, which would leave the last label empty.
  return label > 0;
}

std::optional<ReversePrefix> ParseReverseName(std::string_view name) {
  ReversePrefix p;
  if (Under(name, "in-addr.arpa")) {
    // Leaves each octet followed by its dot, e.g. "4.3.2.1." for "4.3.2.1.in-addr.arpa"; the zone
    // itself leaves "" and gives a /0 prefix.
    std::string_view rest = name.substr(0, name.size() - std::string_view("in-addr.arpa").size());
    // Octets from the most specific to the least; at most four.
    std::vector<int> octets;
    size_t start = 0;
    while (start < rest.size()) {
      size_t dot = rest.find('.', start);
      if (dot == std::string_view::npos) return std::nullopt;
      std::string_view part = rest.substr(start, dot - start);
      if (part.empty() || part.size() > 3) return std::nullopt;
      int v = 0;
      for (char c : part) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
      }
      // Leading zeros are refused, so each octet has only one spelling.
      if (v > 255 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
      octets.push_back(v);
      start = dot + 1;
    }
    if (octets.size() > 4) return std::nullopt;
    // Octets come least significant first, so the last one read becomes byte 0.
    for (size_t i = 0; i < octets.size(); ++i) p.address.bytes[i] = uint8_t(octets[octets.size() - 1 - i]);
    p.bits = int(octets.size()) * 8;
    return p;
  }
  if (Under(name, "ip6.arpa")) {
    std::string_view rest = name.substr(0, name.size() - std::string_view("ip6.arpa").size());
    // Each nibble takes two characters, a hex digit and a dot, and an address has at most 32
    // nibbles.
    if (rest.size() % 2 != 0 || rest.size() > 64) return std::nullopt;
    size_t nibbles = rest.size() / 2;
    p.address.v6 = true;
    for (size_t i = 0; i < nibbles; ++i) {
      int v = HexDigit(rest[2 * i]);
      if (v < 0 || rest[2 * i + 1] != '.') return std::nullopt;
      size_t k = nibbles - 1 - i;  // nibble position from the front of the address
      // Example: "1.0.0.2.ip6.arpa" has four nibbles; the "2" lands at k 0 as the high nibble of
      // byte 0 and the "1" at k 3 as the low nibble of byte 1, giving 2001::/16.
      p.address.bytes[k / 2] |= uint8_t(k % 2 == 0 ? v << 4 : v);
    }
    p.bits = int(nibbles) * 4;
    return p;
  }
  return std::nullopt;
}

std::string ReverseName(const IpAddress& a) {
  std::string out;
  if (!a.v6) {
    for (int i = 3; i >= 0; --i) out += std::to_string(a.bytes[size_t(i)]) + ".";
    return out + "in-addr.arpa";
  }
  static const char* kHex = "0123456789abcdef";
  // Starts from the last byte, writing its low nibble before its high one.
  for (int i = 15; i >= 0; --i) {
    out += kHex[a.bytes[size_t(i)] & 0xf];
    out += '.';
    out += kHex[a.bytes[size_t(i)] >> 4];
    out += '.';
  }
  return out + "ip6.arpa";
}

bool StaysLocal(std::string_view name) {
  if (name.empty()) return false;  // the root
  // Any single-label name stays local.
  if (name.find('.') == std::string_view::npos) return true;
  for (const char* zone : {"local", "lan", "home.arpa", "localhost"})
    if (Under(name, zone)) return true;
  if (auto p = ParseReverseName(name)) return InsidePrivateRange(*p);
  return false;
}

Route RouteQuestion(std::string_view name, uint16_t type, uint16_t klass, bool (*in_mapping_range)(const IpAddress&)) {
  std::string n = Canonical(name);
  // Before the local rule: the IPv6 mapping range is itself a unique-local prefix.
  if (type == kTypePtr && klass == kClassIn) {
    auto p = ParseReverseName(n);
    // Only a full-length address (32 or 128 bits) can name a mapped host; shorter prefixes fall
    // through to the later rules.
    if (p && p->bits == int(p->address.size()) * 8 && in_mapping_range(p->address)) return Route::kMappedPtr;
  }
  if (StaysLocal(n)) return Route::kLocal;
  // After the local check, so local names of any class still go to local resolvers.
  if (klass != kClassIn) return Route::kUpstream;
  // Reverse names such as "4.3.2.1.in-addr.arpa" would pass IsHostName, so they are excluded here.
  if ((type == kTypeA || type == kTypeAaaa) && IsHostName(n) && !ParseReverseName(n)) return Route::kMapped;
  return Route::kUpstream;
}

}  // namespace vexa::engine::dns
