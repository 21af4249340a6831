#pragma once
// A SID in its text form ("S-1-5-32-544"), for comparisons and messages.
#include <windows.h>

#include <string>

namespace vexa::helper::platform {

// "" when `sid` is null or cannot be converted.
std::string SidString(PSID sid);

}  // namespace vexa::helper::platform
