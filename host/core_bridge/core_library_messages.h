#pragma once
// Texts of the core library loader: its error messages and the load line.
#include <cstdint>
#include <string>
#include <string_view>

namespace vexa::core_bridge {

inline constexpr const char* kCoreLibraryName = "core.dll";

// "无法加载 core.dll (LoadLibrary error <code>, 路径：<first path>)"
std::string LoadFailureMessage(uint32_t error_code, std::string_view first_path_utf8);
// "core.dll 缺少导出符号 <name>"
std::string MissingExportMessage(std::string_view export_name);

struct LoadLineFacts {
  std::string module_path;  // "(unknown)" when it cannot be read
  uint64_t size = 0;        // 0 when it cannot be read
  bool fallback = false;
  std::string first_path;
};
std::string LoadLine(const LoadLineFacts& facts);

}  // namespace vexa::core_bridge
