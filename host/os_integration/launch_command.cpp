/*
 * Builds the quoted Run command for an executable and judges whether a stored Run value reads as
 * on.
 */
#include "host/os_integration/launch_command.h"

namespace vexa::osint {

std::u16string LaunchCommandFor(std::u16string_view executable) {
  if (executable.empty()) return {};
  std::u16string command;
  // Room for both quotes.
  command.reserve(executable.size() + 2);
  command += u'"';
  command += executable;
  command += u'"';
  return command;
}

bool LaunchValueReadsOn(std::u16string_view stored) { return !stored.empty() && stored.front() != u'\0'; }

}  // namespace vexa::osint
