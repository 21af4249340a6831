#pragma once
// Runs the configured post-up command once the device is up (through the system shell,
// as the operator wrote it), waits for it and reports a failing exit status.
#include <string>

#include "common/error.h"

namespace vexa::engine {
vexa::Status RunPostUpCommand(const std::string& command);
}
