/*
 * Turns one exchange of the script player into a single compact JSON line for the transcript. Head
 * fills the fields every reply line shares, and ReplyLine adds the fields of the case it finds in
 * the host's response. Dump is the only way any line is turned into text.
 */
#include "standins/flutter/engine/transcript.h"

#include <nlohmann/json.hpp>

#include "standins/flutter/engine/json_value.h"
#include "standins/flutter/codec/wire_codec.h"

namespace flutter::script {
namespace {

using Line = nlohmann::ordered_json;

Line Head(std::string_view channel, std::string_view method, std::string_view reply) {
  Line line;
  line["channel"] = channel;
  line["method"] = method;
  line["reply"] = reply;
  return line;
}

std::string Dump(const Line& line) {
  // An indent of -1 keeps the object on one line, and invalid UTF-8 in any string is replaced
  // instead of throwing, so an odd channel or message cannot stop the transcript.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string ReplyLine(std::string_view channel, std::string_view method, const std::vector<uint8_t>& response) {
  // Tested before decoding, so an empty response is reported as not implemented rather than as an
  // invalid envelope.
  if (response.empty()) return Dump(Head(channel, method, "not_implemented"));
  auto envelope = wire::DecodeEnvelope(response.data(), response.size());
  if (!envelope) {
    Line line = Head(channel, method, "invalid");
    line["error"] = envelope.error().message;
    return Dump(line);
  }
  if (envelope->success) {
    Line line = Head(channel, method, "success");
    line["value"] = Line(ValueToJson(envelope->value));
    return Dump(line);
  }
  Line line = Head(channel, method, "error");
  line["code"] = envelope->code;
  line["message"] = envelope->message;
  // A null details value is left out, so such an error line carries only code and message.
  if (!envelope->details.IsNull()) line["details"] = Line(ValueToJson(envelope->details));
  return Dump(line);
}

std::string TimeoutLine(std::string_view channel, std::string_view method) {
  return Dump(Head(channel, method, "timeout"));
}

std::string MalformedLineReport(size_t line_number, std::string_view reason) {
  Line line;
  line["line"] = line_number;
  line["malformed"] = reason;
  return Dump(line);
}

std::string ScriptErrorLine(std::string_view path, std::string_view reason) {
  Line line;
  line["script"] = path;
  line["error"] = reason;
  return Dump(line);
}

}  // namespace flutter::script
