/*
 * Converts between nlohmann::json and EncodableValue in both directions. JsonToValue recurses
 * through Convert with a depth counter capped at kMaxDepth, picks the narrowest integer type, and
 * hands one-member objects keyed "$int64" or "$double" to ConvertForced. ValueToJson visits the
 * variant, routes doubles through DoubleToJson and the remaining vector alternatives through
 * ArrayOf, and writes a map as a JSON object only when all its keys are strings. DumpJsonLine
 * writes one compact line and replaces bad UTF-8, so serialising a value never throws.
 */
#include "standins/flutter/engine/json_value.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace flutter::script {
namespace {

// Convert recurses once per nesting level, so this bound keeps deeply nested input from exhausting
// the stack.
constexpr int kMaxDepth = 256;

vexa::Result<EncodableValue> Convert(const nlohmann::json& json, int depth);

vexa::Result<EncodableValue> ConvertForced(const std::string& key, const nlohmann::json& json) {
  // The caller only passes "$int64" or "$double", so any key other than "$int64" is handled as
  // "$double" below.
  if (key == "$int64") {
    // A signed integer is kept at 64 bits even when small: {"$int64": 5} gives int64 5, where a
    // plain 5 would give int32 5.
    if (json.is_number_integer() && !json.is_number_unsigned()) return EncodableValue(json.get<int64_t>());
    // The parser stores non-negative integers as unsigned, so this is the usual path:
    // 9223372036854775807 passes, 9223372036854775808 fails.
    if (json.is_number_unsigned() && json.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
      return EncodableValue(static_cast<int64_t>(json.get<uint64_t>()));
    }
    return vexa::Error{"\"$int64\" needs an integer within the int64 range"};
  }
  // Integers are accepted too, so {"$double": 3} gives the double 3.0.
  if (!json.is_number()) return vexa::Error{"\"$double\" needs a number"};
  return EncodableValue(json.get<double>());
}

vexa::Result<EncodableValue> Convert(const nlohmann::json& json, int depth) {
  if (depth > kMaxDepth) return vexa::Error{"nesting deeper than " + std::to_string(kMaxDepth)};
  switch (json.type()) {
    case nlohmann::json::value_t::null:
      return EncodableValue();
    case nlohmann::json::value_t::boolean:
      return EncodableValue(json.get<bool>());
    // Parsed integers land here only when negative: -5 becomes int32, -3000000000 falls outside
    // int32 and becomes int64.
    case nlohmann::json::value_t::number_integer: {
      int64_t v = json.get<int64_t>();
      if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
        return EncodableValue(static_cast<int32_t>(v));
      }
      return EncodableValue(v);
    }
    case nlohmann::json::value_t::number_unsigned: {
      uint64_t v = json.get<uint64_t>();
      // 3000000000 exceeds int32 and becomes int64; 2^63 fits neither and is an error.
      if (v <= uint64_t(std::numeric_limits<int32_t>::max())) return EncodableValue(static_cast<int32_t>(v));
      if (v <= uint64_t(std::numeric_limits<int64_t>::max())) return EncodableValue(static_cast<int64_t>(v));
      return vexa::Error{"integer " + std::to_string(v) + " does not fit in int64"};
    }
    case nlohmann::json::value_t::number_float:
      return EncodableValue(json.get<double>());
    case nlohmann::json::value_t::string:
      return EncodableValue(json.get<std::string>());
    case nlohmann::json::value_t::array: {
      EncodableList list;
      list.reserve(json.size());
      for (const auto& item : json) {
        auto v = Convert(item, depth + 1);
        if (!v) return v.error();
        list.push_back(std::move(v).value());
      }
      return EncodableValue(std::move(list));
    }
    case nlohmann::json::value_t::object: {
      // Only an object with exactly one member can force a type; {"$int64": 1, "x": 2} is an
      // ordinary map whose keys include "$int64".
      if (json.size() == 1) {
        auto only = json.begin();
        if (only.key() == "$int64" || only.key() == "$double") return ConvertForced(only.key(), only.value());
      }
      EncodableMap map;
      for (const auto& [key, item] : json.items()) {
        auto v = Convert(item, depth + 1);
        // Each enclosing object adds its key, so an error deep inside names the chain of keys that
        // leads to it.
        if (!v) return v.error().Wrap("key \"" + key + "\"");
        map.emplace(EncodableValue(key), std::move(v).value());
      }
      return EncodableValue(std::move(map));
    }
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      break;
  }
  return vexa::Error{"unsupported JSON value"};
}

nlohmann::json DoubleToJson(double d) {
  // JSON has no literal for NaN or infinity, so these become tagged objects instead of plain
  // numbers.
  if (std::isnan(d)) return {{"$double", "nan"}};
  if (std::isinf(d)) return {{"$double", d > 0 ? "inf" : "-inf"}};
  return d;
}

// Serialises the vector alternatives; floating-point elements go through DoubleToJson so
// non-finite entries get the same tagged form as single doubles.
template <typename T>
nlohmann::json ArrayOf(const std::vector<T>& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& v : list) {
    if constexpr (std::is_floating_point_v<T>) {
      out.push_back(DoubleToJson(v));
    } else {
      out.push_back(v);
    }
  }
  return out;
}

}  // namespace

vexa::Result<EncodableValue> JsonToValue(const nlohmann::json& json) { return Convert(json, 0); }

nlohmann::json ValueToJson(const EncodableValue& value) {
  return std::visit(
      [](const auto& v) -> nlohmann::json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, double>) {
          return DoubleToJson(v);
        } else if constexpr (std::is_same_v<T, EncodableList>) {
          nlohmann::json out = nlohmann::json::array();
          for (const auto& item : v) out.push_back(ValueToJson(item));
          return out;
        } else if constexpr (std::is_same_v<T, EncodableMap>) {
          bool string_keys = true;
          // One non-string key sends the whole map to the pair form: {1: "a"} becomes {"$map":
          // [[1, "a"]]}.
          for (const auto& [k, item] : v) string_keys = string_keys && std::holds_alternative<std::string>(k);
          if (string_keys) {
            nlohmann::json out = nlohmann::json::object();
            for (const auto& [k, item] : v) out[std::get<std::string>(k)] = ValueToJson(item);
            return out;
          }
          nlohmann::json pairs = nlohmann::json::array();
          for (const auto& [k, item] : v) pairs.push_back(nlohmann::json::array({ValueToJson(k), ValueToJson(item)}));
          return {{"$map", std::move(pairs)}};
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t> ||
                             std::is_same_v<T, std::string>) {
          return v;
        } else {
          // Every alternative not matched above is a vector of numbers, written as a JSON array.
          return ArrayOf(v);
        }
      },
      static_cast<const EncodableValue::super&>(value));
}

std::string DumpJsonLine(const nlohmann::json& json) {
  // Indent -1 gives a single compact line; error_handler_t::replace writes U+FFFD for invalid
  // UTF-8 where the default handler would throw.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace flutter::script
