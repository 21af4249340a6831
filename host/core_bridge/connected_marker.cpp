/*
 * Turns a state text into a marker decision by plain substring search, then creates or deletes the
 * marker file to match.
 */
#include "host/core_bridge/connected_marker.h"

#include <fstream>
#include <system_error>

namespace vexa::core_bridge {

MarkerChange DecideConnectedMarker(std::string_view state_text) {
  constexpr std::string_view kKey = "\"connected\"";
  // Texts of 10 bytes or fewer are left alone. Since "true" is sought first anywhere after the
  // key, {"connected":false,"x":true} gives kOn.
  if (state_text.size() <= 10) return MarkerChange::kUnchanged;
  size_t at = state_text.find(kKey);
  if (at == std::string_view::npos) return MarkerChange::kUnchanged;
  std::string_view rest = state_text.substr(at + kKey.size());
  if (rest.find("true") != std::string_view::npos) return MarkerChange::kOn;
  if (rest.find("false") != std::string_view::npos) return MarkerChange::kOff;
  return MarkerChange::kUnchanged;
}

void SetConnectedMarker(const std::filesystem::path& core_folder, bool on) {
  std::error_code ec;
  std::filesystem::create_directories(core_folder, ec);
  const auto marker = core_folder / "connected";
  if (on) {
    // Opening and at once closing the stream leaves an empty file, or empties an existing one.
    std::ofstream touch(marker, std::ios::binary | std::ios::trunc);
  } else {
    std::filesystem::remove(marker, ec);
  }
}

}  // namespace vexa::core_bridge
