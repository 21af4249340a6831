#pragma once
// Store apps run in app containers that may not connect to the loopback address unless
// exempted. Whenever the service points the system proxy at 127.0.0.1 it puts every app
// container on the machine on the exemption list.
#include <cstdint>
#include <vector>

#include "common/error.h"

namespace helper::supervision {

// The seam in front of the network isolation functions of firewallapi.dll. The Windows
// binding is network_isolation_win.cpp.
class NetworkIsolation {
 public:
  virtual ~NetworkIsolation() = default;
  // Binds the functions; a missing library or function is an error.
  virtual vexa::Status bind() = 0;
  // NetworkIsolationEnumAppContainers(0, &count, &array); the container SIDs in
  // enumeration order on success. After a success the array is always released.
  virtual uint32_t enumAppContainers(std::vector<const void*>& sids) = 0;
  // NetworkIsolationSetAppContainerConfig with one record per SID, attributes 0.
  virtual uint32_t setAppContainerConfig(const std::vector<const void*>& sids) = 0;
  // NetworkIsolationFreeAppContainers on the enumerated array.
  virtual void freeAppContainers() = 0;
};

// Exempts every app container from loopback isolation. Errors carry the function's
// result in lower-case hexadecimal.
vexa::Status enableAllUwpLoopback(NetworkIsolation& isolation);

}  // namespace helper::supervision
