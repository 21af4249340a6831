/*
 * Maps free-form level text to "silent", "debug" or "info" after trimming and lower-casing ASCII
 * letters; " DEBUG " gives "debug", "verbose" gives "info".
 */
#include "helper/log_level.h"

#include "helper/buildconfig/resolve.h"

namespace helper {

std::string normalizeLogLevel(std::string_view level) {
  std::string value = buildconfig::trimSpace(level);
  for (char& c : value) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (value.empty() || value == "off" || value == "none" || value == "silent") return "silent";
  if (value == "debug") return "debug";
  return "info";
}

}  // namespace helper
