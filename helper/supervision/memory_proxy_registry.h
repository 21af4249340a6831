#pragma once
// Profiles' proxy values kept in memory: the registry-free stand-in for builds without a
// Windows registry (the Linux build of the service loop). Behaves like the registry
// binding: absent profiles cannot be opened, switching off writes only ProxyEnable, and
// the store of kept values outlives a profile's unloading. Values are held as text and
// numbers, so raw values of other types are not kept exactly (the Windows binding is).
// Thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "helper/supervision/proxy_registry.h"

namespace vexa::helper::supervision {

class MemoryProxyRegistry final : public ProxyRegistry {
 public:
  struct Profile {
    std::optional<uint32_t> proxy_enable;
    std::optional<std::string> proxy_server;
    std::optional<std::string> proxy_override;
    std::optional<std::string> auto_config_url;
    bool operator==(const Profile&) const = default;
  };
  inline static const std::string kCurrentUser = "(service)";

  // Adds (or replaces) a profile; the service's own hive is kCurrentUser.
  void PutProfile(const std::string& name, Profile profile);
  std::optional<Profile> profile(const std::string& name) const;
  // Makes the next writes to `name` fail with `error` (empty: no failure).
  void FailWrites(const std::string& name, std::optional<vexa::Error> error);
  void FailHiveListing(std::optional<vexa::Error> error);
  // Makes the next writes into the store of kept values fail (empty: no failure).
  void FailKeeping(std::optional<vexa::Error> error);
  // Removes a profile (its hive unloaded); kept values stay.
  void UnloadProfile(const std::string& name);

  // Counts the writes made so far; WaitForWrite returns once the count passes `seen` or
  // `timeout` has gone by, with the count at that moment.
  uint64_t Writes() const;
  uint64_t WaitForWrite(uint64_t seen, std::chrono::milliseconds timeout) const;

  ProxyReading readCurrentUserProxy() override { return Read(kCurrentUser); }
  ProxyReading readProxyForSID(const std::string& name) override { return Read(name); }
  vexa::Result<std::vector<std::string>> UserHiveNames() override;
  vexa::Status setCurrentUserProxyEnableHandler(bool on, const ProxyConfig& config) override {
    return Write(kCurrentUser, on, config);
  }
  vexa::Status setProxyEnableHandler(const std::string& name, bool on, const ProxyConfig& config) override {
    return Write(name, on, config);
  }
  std::string CurrentUserName() override { return kCurrentUser; }
  std::optional<ProfileProxyValues> ReadProfileValues(const std::string& name) override;
  vexa::Status WriteProfileValues(const std::string& name, const ProfileProxyValues& values) override;
  vexa::Result<std::vector<std::string>> KeptProfileNames() override;
  std::optional<KeptProxyValues> ReadKept(const std::string& name) override;
  vexa::Status WriteKept(const std::string& name, const KeptProxyValues& kept) override;
  vexa::Status ForgetKept(const std::string& name) override;

 private:
  ProxyReading Read(const std::string& name);
  vexa::Status Write(const std::string& name, bool on, const ProxyConfig& config);
  // Counts a write of `name` and hands its profile over, or the failure a test set for it
  // or "the key does not exist"; mu_ is held.
  vexa::Result<Profile*> OpenForWrite(const std::string& name);

  mutable std::mutex mu_;
  mutable std::condition_variable written_;
  uint64_t writes_ = 0;
  std::map<std::string, Profile> profiles_;  // the service's hive and HKEY_USERS subkeys
  std::vector<std::string> order_;           // HKEY_USERS enumeration order
  std::map<std::string, vexa::Error> write_failures_;
  std::optional<vexa::Error> listing_failure_;
  std::optional<vexa::Error> keeping_failure_;
  std::map<std::string, KeptProxyValues> kept_;
};

}  // namespace vexa::helper::supervision
