/*
 * Plain string and number logic for finding the service program and judging its state, with no
 * Windows calls.
 */
#include "host/os_integration/helper_location.h"

namespace vexa::osint {

std::optional<std::u16string> HelperPathBeside(std::u16string_view host_executable) {
  // Both separators count: "C:\app/vexaapp.exe" gives "C:\app\vexahelper.exe".
  const size_t slash = host_executable.find_last_of(u"\\/");
  if (slash == std::u16string_view::npos) return std::nullopt;
  std::u16string path(host_executable.substr(0, slash));
  path += u'\\';
  path += kHelperExecutableName;
  return path;
}

bool IsServiceStateUp(uint32_t current_state) {
  constexpr uint32_t kStartPending = 2;
  constexpr uint32_t kRunning = 4;
  return current_state == kStartPending || current_state == kRunning;
}

}  // namespace vexa::osint
