#include "helper/tunnel/decisions/network_profiles.h"

#include "helper/logging/log.h"
#include "helper/tunnel/decisions/adapter_names.h"

namespace vexa::helper::tunnel {

bool IsServiceProfileName(std::string_view profile_name, std::string_view base_name) {
  // Windows names an adapter's network profile after the adapter; a prefix test would
  // also take the profiles of the user's own networks ("Vexa Home").
  return IsTunDeviceName(profile_name, base_name);
}

void cleanWindowsNetworkProfiles(NetworkProfileStore& store, const std::string& base_name) {
  auto key = store.OpenProfiles();
  if (!key) {
    Logf("[Wintun] Failed to open network profiles registry key: %s", key.error().message.c_str());
    return;
  }
  auto subkeys = (*key)->SubkeyNames();
  if (!subkeys) {
    Logf("[Wintun] Failed to read network profiles subkeys: %s", subkeys.error().message.c_str());
    return;
  }
  for (const auto& subkey : *subkeys) {
    auto name = (*key)->ProfileName(subkey);
    if (!name || !IsServiceProfileName(*name, base_name)) continue;
    if (auto st = (*key)->DeleteSubkey(subkey); st)
      Logf("[Wintun] Cleaned up orphaned network profile: %s (%s)", name->c_str(), subkey.c_str());
    else
      Logf("[Wintun] Failed to delete network profile %s: %s", subkey.c_str(), st.error().message.c_str());
  }
}

}  // namespace vexa::helper::tunnel
