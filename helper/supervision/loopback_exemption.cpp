#include "helper/supervision/loopback_exemption.h"

#include <algorithm>
#include <cstdio>

#include "helper/logging/log.h"

namespace vexa::helper::supervision {
namespace {

vexa::Error callError(const char* function, uint32_t code) {
  char text[128];
  std::snprintf(text, sizeof text, "%s failed with error code: %x", function, code);
  return vexa::Error{text, code};
}

bool contains(const std::vector<std::string>& list, const std::string& sid) {
  return std::find(list.begin(), list.end(), sid) != list.end();
}

}  // namespace

vexa::Status enableAllUwpLoopback(NetworkIsolation& isolation, ExemptionRecord& record) {
  if (vexa::Status bound = isolation.bind(); !bound) return bound;
  std::vector<std::string> containers;
  const uint32_t enumerated = isolation.enumAppContainers(containers);
  if (enumerated != 0) return callError("NetworkIsolationEnumAppContainers", enumerated);

  struct Release {
    NetworkIsolation& isolation;
    ~Release() { isolation.freeAppContainers(); }
  } releaseAtEnd{isolation};

  if (containers.empty()) {
    Logf("No UWP app containers found.");
    return vexa::Status::Ok();
  }
  std::vector<std::string> exempt;
  if (uint32_t got = isolation.getAppContainerConfig(exempt); got != 0)
    return callError("NetworkIsolationGetAppContainerConfig", got);
  std::vector<std::string> missing;
  for (const std::string& sid : containers)
    if (!contains(exempt, sid) && !contains(missing, sid)) missing.push_back(sid);
  if (missing.empty()) return vexa::Status::Ok();

  std::vector<std::string> wanted = exempt;
  wanted.insert(wanted.end(), missing.begin(), missing.end());
  const uint32_t configured = isolation.setAppContainerConfig(wanted);
  if (configured != 0) return callError("NetworkIsolationSetAppContainerConfig", configured);

  std::vector<std::string> ours = record.added();
  for (const std::string& sid : missing)
    if (!contains(ours, sid)) ours.push_back(sid);
  if (vexa::Status kept = record.setAdded(ours); !kept)
    Logf("warning: loopback exemptions added but not recorded for the uninstall: %s", kept.error().message.c_str());
  Logf("Successfully enabled UWP loopback for %d applications.", static_cast<int>(missing.size()));
  return vexa::Status::Ok();
}

vexa::Status removeAddedUwpLoopback(NetworkIsolation& isolation, ExemptionRecord& record) {
  const std::vector<std::string> ours = record.added();
  if (ours.empty()) return vexa::Status::Ok();
  if (vexa::Status bound = isolation.bind(); !bound) return bound;
  std::vector<std::string> exempt;
  if (uint32_t got = isolation.getAppContainerConfig(exempt); got != 0)
    return callError("NetworkIsolationGetAppContainerConfig", got);
  std::vector<std::string> kept;
  for (const std::string& sid : exempt)
    if (!contains(ours, sid)) kept.push_back(sid);
  if (kept.size() != exempt.size()) {
    if (uint32_t set = isolation.setAppContainerConfig(kept); set != 0)
      return callError("NetworkIsolationSetAppContainerConfig", set);
  }
  if (vexa::Status cleared = record.setAdded({}); !cleared) return cleared;
  Logf("Removed the loopback exemption of %d applications the product had added.",
       static_cast<int>(exempt.size() - kept.size()));
  return vexa::Status::Ok();
}

}  // namespace vexa::helper::supervision
