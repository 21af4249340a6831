#pragma once
// Runs `program` as the service `name`: under the service manager, Start when the
// service starts and Stop when the manager asks it to stop or the machine shuts down;
// started from a console, Start at once, then Stop after Ctrl+C (or another console
// control event). Returns when the program has stopped, with the error of its Start or
// Stop, or of the service manager.
#include <string>

#include "common/error.h"
#include "helper/service/program.h"

namespace vexa::helper {

// How the program ran; the caller chooses where an error is written.
enum class HostMode { kService, kConsole };

struct HostOutcome {
  HostMode mode = HostMode::kService;
  vexa::Status status;
};

HostOutcome RunServiceHost(const std::wstring& name, Program& program);

}  // namespace vexa::helper
