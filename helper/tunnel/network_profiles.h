#pragma once
// Removal of the network profiles that earlier tunnel adapters of the service left
// behind (NetworkList\Profiles subkeys whose "ProfileName" begins with the base name).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace helper::tunnel {

// The open Profiles key; closing happens when the object is destroyed.
class NetworkProfilesKey {
 public:
  virtual ~NetworkProfilesKey() = default;
  virtual vexa::Result<std::vector<std::string>> SubkeyNames() = 0;
  // "ProfileName" of a subkey (opened for query only); nullopt when the subkey cannot be
  // opened or the value cannot be read as a string.
  virtual std::optional<std::string> ProfileName(const std::string& subkey) = 0;
  virtual vexa::Status DeleteSubkey(const std::string& subkey) = 0;
};

// Seam: opens HKLM "SOFTWARE\Microsoft\Windows NT\CurrentVersion\NetworkList\Profiles".
class NetworkProfileStore {
 public:
  virtual ~NetworkProfileStore() = default;
  virtual vexa::Result<std::unique_ptr<NetworkProfilesKey>> OpenProfiles() = 0;
};

// Case-sensitive prefix test: "Vexa 3" belongs to base "Vexa", "vexa" and "My Vexa" do not.
bool isServiceProfileName(std::string_view profileName, std::string_view baseName);

// Deletes every profile of the service and logs each step; never fails.
void cleanWindowsNetworkProfiles(NetworkProfileStore& store, const std::string& baseName);

}  // namespace helper::tunnel
