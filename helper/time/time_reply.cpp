/*
 * Parses the time endpoint's JSON without exceptions. The top-level object is scanned for "data"
 * in any letter case, and that object for "t"; the last string value found wins. TimeReplyMillis
 * then reads "t" as an optional sign and decimal digits into a signed 64-bit millisecond count.
 */
#include "helper/time/time_reply.h"

#include <charconv>
#include <nlohmann/json.hpp>

namespace vexa::helper {
namespace {

using Json = nlohmann::ordered_json;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // ASCII-only folding; any other byte, including UTF-8 sequences, must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Reads the "data" object into `reply`; false when a field has the wrong type.
bool ReadData(const Json& data, TaobaoTimeResponse& reply) {
  // A null "data" counts as missing: `t` stays empty.
  if (data.is_null()) return true;
  if (!data.is_object()) return false;
  for (const auto& [key, value] : data.items()) {
    if (!EqualFold(key, "t")) continue;
    if (value.is_null()) continue;
    if (!value.is_string()) return false;
    reply.t = value.get<std::string>();
  }
  return true;
}

}  // namespace

std::optional<TaobaoTimeResponse> ParseTimeResponse(std::string_view body) {
  Json doc = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  TaobaoTimeResponse reply;
  // A body that is JSON null gives an empty reply, which TimeReplyMillis then rejects.
  if (doc.is_null()) return reply;
  if (!doc.is_object()) return std::nullopt;
  for (const auto& [key, value] : doc.items()) {
    if (EqualFold(key, "data") && !ReadData(value, reply)) return std::nullopt;
  }
  return reply;
}

std::optional<int64_t> TimeReplyMillis(std::string_view body) {
  auto reply = ParseTimeResponse(body);
  if (!reply || reply->t.empty()) return std::nullopt;
  std::string_view text = reply->t;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Rejects a bare sign and a doubled sign such as "--5".
  if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
  // Parse the magnitude as unsigned so that the most negative value still fits.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative) {
    // A negative magnitude may reach 2^63: "-9223372036854775808" becomes INT64_MIN through
    // unsigned wrap-around, and one more is refused.
    if (magnitude > uint64_t{1} << 63) return std::nullopt;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

}  // namespace vexa::helper
