/*
 * Trims and ASCII lower-cases the text before matching, so "Off" gives "silent" and "trace" gives
 * "info".
 */
#include "helper/logging/log_level.h"

#include "common/text.h"

namespace vexa::helper {

std::string normalizeLogLevel(std::string_view level) {
  const std::string value = vexa::text::LowerAscii(vexa::text::TrimSpace(level));
  if (value.empty() || value == "off" || value == "none" || value == "silent") return "silent";
  if (value == "debug") return "debug";
  return "info";
}

}  // namespace vexa::helper
