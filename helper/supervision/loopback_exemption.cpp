/*
 * Grants loopback exemption to UWP app containers, and later takes back only the ones this program
 * added, working through a NetworkIsolation interface and an ExemptionRecord that remembers the
 * added SIDs. Enabling enumerates the containers, reads the current exemption list, appends the
 * missing SIDs, writes the whole list back and records them. Removal rereads the list, drops the
 * recorded SIDs and clears the record. Exemptions already present when enabling are not added to
 * the record, so removal leaves them in place.
 */
#include "helper/supervision/loopback_exemption.h"

#include <algorithm>
#include <cstdio>

#include "helper/logging/log.h"

namespace vexa::helper::supervision {
namespace {

vexa::Error CallError(const char* function, uint32_t code) {
  char text[128];
  // The code is printed in hex without a prefix: 0x80070005 prints as 80070005.
  std::snprintf(text, sizeof text, "%s failed with error code: %x", function, code);
  return vexa::Error{text, code};
}

bool Contains(const std::vector<std::string>& list, const std::string& sid) {
  return std::find(list.begin(), list.end(), sid) != list.end();
}

}  // namespace

vexa::Status enableAllUwpLoopback(NetworkIsolation& isolation, ExemptionRecord& record) {
  if (vexa::Status bound = isolation.Bind(); !bound) return bound;
  std::vector<std::string> containers;
  const uint32_t enumerated = isolation.EnumAppContainers(containers);
  if (enumerated != 0) return CallError("NetworkIsolationEnumAppContainers", enumerated);

  // Frees the enumerated containers on every return below, the empty case and errors included; it
  // exists only after the enumeration succeeded.
  struct Release {
    NetworkIsolation& isolation;
    ~Release() { isolation.FreeAppContainers(); }
  } release_at_end{isolation};

  if (containers.empty()) {
    Logf("No UWP app containers found.");
    return vexa::Status::Ok();
  }
  std::vector<std::string> exempt;
  if (uint32_t got = isolation.GetAppContainerConfig(exempt); got != 0)
    return CallError("NetworkIsolationGetAppContainerConfig", got);
  std::vector<std::string> missing;
  for (const std::string& sid : containers)
    if (!Contains(exempt, sid) && !Contains(missing, sid)) missing.push_back(sid);
  if (missing.empty()) return vexa::Status::Ok();

  // The whole list is written, existing exemptions first, because the set call replaces the
  // configuration rather than adding to it.
  std::vector<std::string> wanted = exempt;
  wanted.insert(wanted.end(), missing.begin(), missing.end());
  const uint32_t configured = isolation.SetAppContainerConfig(wanted);
  if (configured != 0) return CallError("NetworkIsolationSetAppContainerConfig", configured);

  std::vector<std::string> ours = record.Added();
  for (const std::string& sid : missing)
    if (!Contains(ours, sid)) ours.push_back(sid);
  // A failed record only warns: the exemptions are in force, but removal will not know to take
  // them back.
  if (vexa::Status kept = record.SetAdded(ours); !kept)
    Logf("warning: loopback exemptions added but not recorded for the uninstall: %s", kept.error().message.c_str());
  Logf("Successfully enabled UWP loopback for %d applications.", static_cast<int>(missing.size()));
  return vexa::Status::Ok();
}

vexa::Status RemoveAddedUwpLoopback(NetworkIsolation& isolation, ExemptionRecord& record) {
  const std::vector<std::string> ours = record.Added();
  // With nothing recorded, this returns before binding or touching the configuration.
  if (ours.empty()) return vexa::Status::Ok();
  if (vexa::Status bound = isolation.Bind(); !bound) return bound;
  std::vector<std::string> exempt;
  if (uint32_t got = isolation.GetAppContainerConfig(exempt); got != 0)
    return CallError("NetworkIsolationGetAppContainerConfig", got);
  std::vector<std::string> kept;
  for (const std::string& sid : exempt)
    if (!Contains(ours, sid)) kept.push_back(sid);
  // Writes only when some recorded SID is still exempt: with exempt {A,B,C} and ours {B}, it
  // writes {A,C}.
  if (kept.size() != exempt.size()) {
    if (uint32_t set = isolation.SetAppContainerConfig(kept); set != 0)
      return CallError("NetworkIsolationSetAppContainerConfig", set);
  }
  // The record is cleared even when none of its SIDs was still exempt; a failed clear is returned
  // as the result.
  if (vexa::Status cleared = record.SetAdded({}); !cleared) return cleared;
  // The count covers only the SIDs actually removed from the list, not everything that was
  // recorded.
  Logf("Removed the loopback exemption of %d applications the product had added.",
       static_cast<int>(exempt.size() - kept.size()));
  return vexa::Status::Ok();
}

}  // namespace vexa::helper::supervision
