/*
 * Scans the arguments for a verbose flag and returns at the first match; an empty list gives
 * false.
 */
#include "host/command_line.h"

#include <string_view>

#include "common/text.h"

namespace vexa::host {

bool WantsOwnConsole(const std::vector<std::wstring>& arguments) {
  for (const auto& argument : arguments) {
    if (text::EqualsIgnoringAsciiCase(argument, L"--verbose") || text::EqualsIgnoringAsciiCase(argument, L"-v")) {
      return true;
    }
  }
  return false;
}

}  // namespace vexa::host
