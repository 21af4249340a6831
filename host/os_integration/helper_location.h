#pragma once
// Where the service program lives and what service states count as up. Portable.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::osint {

inline constexpr std::u16string_view kHelperServiceName = u"com.vexalabs.vexahelper";
inline constexpr std::u16string_view kHelperExecutableName = u"vexahelper.exe";

// The path of the service program beside `host_executable`: everything before its last
// "\" or "/", then "\vexahelper.exe". Nothing when the path has no folder part.
std::optional<std::u16string> HelperPathBeside(std::u16string_view host_executable);

// True for SERVICE_START_PENDING (2) and SERVICE_RUNNING (4); stopped, stop-pending,
// paused and every other state are not up.
bool IsServiceStateUp(uint32_t current_state);

}  // namespace vexa::osint
