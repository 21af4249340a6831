/*
 * Parses one line of a UI script into a ScriptStep without throwing. The JSON is parsed with
 * exceptions turned off, and the step kind is chosen by which key the object holds. ParseCall and
 * ParseSleep then check every key and return a MalformedLine with the reason at the first problem,
 * sharing Millis for durations.
 */
#include "standins/flutter/engine/script_line.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "standins/flutter/engine/json_value.h"

namespace flutter::script {
namespace {

bool IsBlank(std::string_view line) { return line.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// A non-negative integer number of milliseconds; the reason when it is not one.
std::variant<std::chrono::milliseconds, std::string> Millis(const nlohmann::json& json, const char* key) {
  // Negative values are rejected before the unsigned read, and fractions such as 1.5 fail both
  // tests; 2147483648 is an integer but still too large.
  if (json.is_number_unsigned() || (json.is_number_integer() && json.get<int64_t>() >= 0)) {
    uint64_t v = json.get<uint64_t>();
    if (v <= uint64_t(std::numeric_limits<int32_t>::max())) return std::chrono::milliseconds(v);
  }
  return std::string("\"") + key + "\" must be a non-negative integer below 2^31";
}

ScriptStep ParseCall(const nlohmann::json& json) {
  CallStep call;
  for (const auto& [key, value] : json.items()) {
    if (key == "channel" || key == "method") {
      if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
        return MalformedLine{"\"" + key + "\" must be a non-empty string"};
      }
      (key == "channel" ? call.channel : call.method) = value.get<std::string>();
    } else if (key == "args") {
      auto arguments = JsonToValue(value);
      if (!arguments) return MalformedLine{"\"args\": " + arguments.error().message};
      call.has_arguments = true;
      call.arguments = std::move(arguments).value();
    } else if (key == "timeout_ms") {
      auto timeout = Millis(value, "timeout_ms");
      if (auto* reason = std::get_if<std::string>(&timeout)) return MalformedLine{*reason};
      call.timeout = std::get<std::chrono::milliseconds>(timeout);
    } else {
      return MalformedLine{"unknown key \"" + key + "\" in a call"};
    }
  }
  // The dispatcher guarantees a "channel" key and the loop above checks its value, so only
  // "method" can still be missing here.
  if (call.method.empty()) return MalformedLine{"a call needs \"method\""};
  return call;
}

ScriptStep ParseSleep(const nlohmann::json& json) {
  SleepStep sleep;
  for (const auto& [key, value] : json.items()) {
    if (key == "sleep_ms") {
      auto duration = Millis(value, "sleep_ms");
      if (auto* reason = std::get_if<std::string>(&duration)) return MalformedLine{*reason};
      sleep.duration = std::get<std::chrono::milliseconds>(duration);
    } else if (key == "until_file") {
      if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
        return MalformedLine{"\"until_file\" must be a non-empty string"};
      }
      sleep.until_file = value.get<std::string>();
    } else {
      return MalformedLine{"unknown key \"" + key + "\" in a pause"};
    }
  }
  // Dispatch only reaches ParseSleep when "sleep_ms" is present, so the duration is always set.
  return sleep;
}

}  // namespace

ScriptStep ParseScriptLine(std::string_view line) {
  if (IsBlank(line)) return BlankLine{};
  nlohmann::json json = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return MalformedLine{"not valid JSON"};
  if (!json.is_object()) return MalformedLine{"not a JSON object"};
  // "channel" is checked first, so a line holding both "channel" and "sleep_ms" is parsed as a
  // call and rejected for the unknown key "sleep_ms".
  if (json.contains("channel")) return ParseCall(json);
  if (json.contains("sleep_ms")) return ParseSleep(json);
  // "close" must stand alone: {"close": true, "x": 1} falls through to the generic reason.
  if (json.size() == 1 && json.contains("close")) {
    // Only the JSON boolean true passes; 1 and "true" compare unequal to it.
    if (json["close"] != true) return MalformedLine{"\"close\" must be true"};
    return CloseStep{};
  }
  return MalformedLine{"expected a call (\"channel\", \"method\"), \"sleep_ms\" or \"close\""};
}

}  // namespace flutter::script
