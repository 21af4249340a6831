#pragma once
// Store apps run in app containers that may not connect to the loopback address unless
// exempted. Whenever the service points the system proxy at 127.0.0.1 it puts every app
// container on the machine on the exemption list: it adds the ones that are missing,
// keeps the list's other entries (exemptions a user or another program made), and keeps
// a record of what it added, so that the product's uninstall takes back exactly those.
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace vexa::helper::supervision {

// The seam in front of the network isolation functions of firewallapi.dll; SIDs travel
// as their text form ("S-1-15-2-..."). The Windows binding is network_isolation_win.cpp.
class NetworkIsolation {
 public:
  virtual ~NetworkIsolation() = default;
  // Binds the functions; a missing library or function is an error.
  virtual vexa::Status Bind() = 0;
  // NetworkIsolationEnumAppContainers(0, &count, &array); the container SIDs in
  // enumeration order on success. After a success the array is always released.
  virtual uint32_t EnumAppContainers(std::vector<std::string>& sids) = 0;
  // NetworkIsolationGetAppContainerConfig: the containers exempt now.
  virtual uint32_t GetAppContainerConfig(std::vector<std::string>& sids) = 0;
  // NetworkIsolationSetAppContainerConfig with one record per SID, attributes 0: the
  // exemption list becomes exactly these.
  virtual uint32_t SetAppContainerConfig(const std::vector<std::string>& sids) = 0;
  // NetworkIsolationFreeAppContainers on the enumerated array.
  virtual void FreeAppContainers() = 0;
};

// Where the service keeps the containers it exempted (Windows: a value under
// HKLM "Software\vexaapp", which the uninstaller removes after the service's own
// uninstall has read it).
class ExemptionRecord {
 public:
  virtual ~ExemptionRecord() = default;
  virtual std::vector<std::string> Added() = 0;
  virtual vexa::Status SetAdded(const std::vector<std::string>& sids) = 0;
};

// Exempts every app container from loopback isolation, adding only the missing ones and
// recording them. Errors carry the function's result in lower-case hexadecimal.
vexa::Status enableAllUwpLoopback(NetworkIsolation& isolation, ExemptionRecord& record);

// The product's uninstall: takes the recorded containers off the exemption list, and
// only those, and empties the record.
vexa::Status RemoveAddedUwpLoopback(NetworkIsolation& isolation, ExemptionRecord& record);

}  // namespace vexa::helper::supervision
