#pragma once
// The lines the script player writes, one JSON object per line:
//   {"channel":C,"method":M,"reply":"success","value":V}
//   {"channel":C,"method":M,"reply":"error","code":..,"message":..[,"details":D]}
//   {"channel":C,"method":M,"reply":"not_implemented"}
//   {"channel":C,"method":M,"reply":"timeout"}
//   {"channel":C,"method":M,"reply":"invalid","error":..}   (the reply was not an envelope)
//   {"line":N,"malformed":REASON}                          (the script line was skipped)
//   {"script":PATH,"error":REASON}                         (the script could not be read)
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace flutter::script {

// `response` as the host sent it: empty means not implemented.
std::string ReplyLine(std::string_view channel, std::string_view method, const std::vector<uint8_t>& response);
std::string TimeoutLine(std::string_view channel, std::string_view method);
std::string MalformedLineReport(size_t line_number, std::string_view reason);
std::string ScriptErrorLine(std::string_view path, std::string_view reason);

}  // namespace flutter::script
