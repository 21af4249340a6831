#pragma once
// Between the fan-out and the platform's source of shutdown requests.
#include <string>

namespace vexa::helper {

// Starts listening to the system's requests (idempotent).
void installShutdownSignalSource();

// Hands a request to every subscriber; false when nobody listens.
bool deliverShutdownSignal(const std::string& name);

}  // namespace vexa::helper
