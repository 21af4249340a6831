/*
 * Builds the loader's user-facing error texts and its one-line load report by string
 * concatenation.
 */
#include "host/core_bridge/core_library_messages.h"

namespace vexa::core_bridge {

std::string LoadFailureMessage(uint32_t error_code, std::string_view first_path_utf8) {
  return std::string("无法加载 ") + kCoreLibraryName + " (LoadLibrary error " + std::to_string(error_code) +
         ", 路径：" + std::string(first_path_utf8) + ")";
}

std::string MissingExportMessage(std::string_view export_name) {
  return std::string(kCoreLibraryName) + " 缺少导出符号 " + std::string(export_name);
}

std::string LoadLine(const LoadLineFacts& facts) {
  std::string line = std::string("[CoreRequestChannel] loaded ") + kCoreLibraryName + " path=" + facts.module_path +
                     " size=" + std::to_string(facts.size);
  // With fallback set, the line ends with the first path that failed, in quotes. Without it, the
  // line stops after the size.
  if (facts.fallback) {
    line += " (fallback via PATH/system search; first try at \"" + facts.first_path + "\" failed)";
  }
  return line;
}

}  // namespace vexa::core_bridge
