#pragma once
// Removal of the network profiles that earlier tunnel adapters of the service left
// behind (NetworkList\Profiles subkeys whose "ProfileName" is one of the adapter's
// names: the base name, or the base name, a blank and 2 to 8).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vexa::helper::tunnel {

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

// Exact, case-sensitive: "Vexa" and "Vexa 3" belong to base "Vexa"; "vexa", "My Vexa",
// "Vexa Home" and "Vexa 9" do not.
bool IsServiceProfileName(std::string_view profile_name, std::string_view base_name);

// Deletes every profile of the service and logs each step; never fails.
void cleanWindowsNetworkProfiles(NetworkProfileStore& store, const std::string& base_name);

}  // namespace vexa::helper::tunnel
