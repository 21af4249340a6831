#pragma once
// The service's code names the shared Win32 error helpers through its platform layer.
#include "common/win_error.h"

namespace vexa::helper::platform {

using vexa::LastWinError;
using vexa::SystemMessage;
using vexa::WinError;

}  // namespace vexa::helper::platform
