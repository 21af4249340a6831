#include "helper/supervision/loopback_exemption.h"

#include <cstdio>

#include "helper/logging/log.h"

namespace helper::supervision {
namespace {

vexa::Error callError(const char* function, uint32_t code) {
  char text[128];
  std::snprintf(text, sizeof text, "%s failed with error code: %x", function, code);
  return vexa::Error{text, code};
}

}  // namespace

vexa::Status enableAllUwpLoopback(NetworkIsolation& isolation) {
  if (vexa::Status bound = isolation.bind(); !bound) return bound;
  std::vector<const void*> sids;
  const uint32_t enumerated = isolation.enumAppContainers(sids);
  if (enumerated != 0) return callError("NetworkIsolationEnumAppContainers", enumerated);

  struct Release {
    NetworkIsolation& isolation;
    ~Release() { isolation.freeAppContainers(); }
  } releaseAtEnd{isolation};

  if (sids.empty()) {
    Logf("No UWP app containers found.");
    return vexa::Status::Ok();
  }
  const uint32_t configured = isolation.setAppContainerConfig(sids);
  if (configured != 0) return callError("NetworkIsolationSetAppContainerConfig", configured);
  Logf("Successfully enabled UWP loopback for %d applications.", static_cast<int>(sids.size()));
  return vexa::Status::Ok();
}

}  // namespace helper::supervision
