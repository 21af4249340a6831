#pragma once
// Between the fan-out and the platform's source of shutdown requests.
#include <string>

namespace vexa::helper {

// Starts listening to the system's requests (idempotent).
void InstallShutdownSignalSource();

// Hands a request to every subscriber; false when nobody listens.
bool DeliverShutdownSignal(const std::string& name);

}  // namespace vexa::helper
