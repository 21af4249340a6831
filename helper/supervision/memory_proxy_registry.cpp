/*
 * Keeps each profile's proxy values in a mutex-guarded map and answers the ProxyRegistry calls
 * from it. Reads build a ProxyReading or ProfileProxyValues from the stored text and numbers.
 * Every write to a profile goes through OpenForWrite, which raises the write counter, wakes
 * WaitForWrite callers and applies any failure set with FailWrites before the profile is touched.
 * The kept values live in their own map, so UnloadProfile leaves them alone. order_ lists every
 * profile except the service's own in first-insertion order, and UserHiveNames returns it unless
 * FailHiveListing set an error.
 */
#include "helper/supervision/memory_proxy_registry.h"

#include <algorithm>

namespace vexa::helper::supervision {

void MemoryProxyRegistry::PutProfile(const std::string& name, Profile profile) {
  std::lock_guard lock(mu_);
  // The service's own hive is never listed among the user hives. A replaced profile keeps its
  // first place in order_, so putting "a", then "b", then "a" again still lists "a" first.
  if (name != kCurrentUser && std::find(order_.begin(), order_.end(), name) == order_.end()) order_.push_back(name);
  profiles_[name] = std::move(profile);
}

std::optional<MemoryProxyRegistry::Profile> MemoryProxyRegistry::profile(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = profiles_.find(name);
  if (it == profiles_.end()) return std::nullopt;
  return it->second;
}

// Failures are kept per name until cleared with an empty error. They are checked only in
// OpenForWrite, so reads of the same profile still succeed.
void MemoryProxyRegistry::FailWrites(const std::string& name, std::optional<vexa::Error> error) {
  std::lock_guard lock(mu_);
  if (error)
    write_failures_[name] = *error;
  else
    write_failures_.erase(name);
}

void MemoryProxyRegistry::FailHiveListing(std::optional<vexa::Error> error) {
  std::lock_guard lock(mu_);
  listing_failure_ = std::move(error);
}

void MemoryProxyRegistry::FailKeeping(std::optional<vexa::Error> error) {
  std::lock_guard lock(mu_);
  keeping_failure_ = std::move(error);
}

void MemoryProxyRegistry::UnloadProfile(const std::string& name) {
  std::lock_guard lock(mu_);
  profiles_.erase(name);
  // The erase-remove drops every occurrence of the name from order_; kept_ is not touched.
  order_.erase(std::remove(order_.begin(), order_.end(), name), order_.end());
}

namespace {

std::optional<RawValue> TextOrNone(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return TextValue(*text);
}

// Turns a raw value into text through ProxyServerOf, by placing it in the proxy_server slot of an
// otherwise empty holder. Whatever that function yields for non-text types is what gets stored.
std::optional<std::string> TextOf(const std::optional<RawValue>& value) {
  if (!value) return std::nullopt;
  ProfileProxyValues holder;
  holder.proxy_server = value;
  return ProxyServerOf(holder);
}

}  // namespace

std::optional<ProfileProxyValues> MemoryProxyRegistry::ReadProfileValues(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = profiles_.find(name);
  if (it == profiles_.end()) return std::nullopt;
  const Profile& p = it->second;
  ProfileProxyValues values;
  // An absent ProxyEnable stays absent rather than reading as 0.
  if (p.proxy_enable) values.proxy_enable = DwordValue(*p.proxy_enable);
  values.proxy_server = TextOrNone(p.proxy_server);
  values.proxy_override = TextOrNone(p.proxy_override);
  values.auto_config_url = TextOrNone(p.auto_config_url);
  return values;
}

vexa::Result<MemoryProxyRegistry::Profile*> MemoryProxyRegistry::OpenForWrite(const std::string& name) {
  // The count rises and waiters are woken before the failure and existence checks. A write that
  // fails, or that targets a missing profile, therefore still counts.
  ++writes_;
  written_.notify_all();
  if (auto failure = write_failures_.find(name); failure != write_failures_.end()) return failure->second;
  auto it = profiles_.find(name);
  if (it == profiles_.end()) return vexa::Error{"open " + name + ": the key does not exist", 2};
  return &it->second;
}

vexa::Status MemoryProxyRegistry::WriteProfileValues(const std::string& name, const ProfileProxyValues& values) {
  std::lock_guard lock(mu_);
  vexa::Result<Profile*> opened = OpenForWrite(name);
  if (!opened) return opened.error();
  Profile& p = **opened;
  // Each field is replaced wholesale: a value missing from `values` clears the stored one. Writing
  // back what ReadProfileValues returned therefore restores text and number values exactly.
  p.proxy_enable = values.proxy_enable ? std::optional(ProxyEnableOf(values)) : std::nullopt;
  p.proxy_server = TextOf(values.proxy_server);
  p.proxy_override = TextOf(values.proxy_override);
  p.auto_config_url = TextOf(values.auto_config_url);
  return vexa::Status::Ok();
}

vexa::Result<std::vector<std::string>> MemoryProxyRegistry::KeptProfileNames() {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  // Names come out in the map's sorted order, not in the order they were kept.
  for (const auto& [name, kept] : kept_) names.push_back(name);
  return names;
}

std::optional<KeptProxyValues> MemoryProxyRegistry::ReadKept(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = kept_.find(name);
  if (it == kept_.end()) return std::nullopt;
  return it->second;
}

vexa::Status MemoryProxyRegistry::WriteKept(const std::string& name, const KeptProxyValues& kept) {
  std::lock_guard lock(mu_);
  // While a keeping failure is set, every WriteKept is rejected; ForgetKept is not affected.
  if (keeping_failure_) return *keeping_failure_;
  kept_[name] = kept;
  return vexa::Status::Ok();
}

vexa::Status MemoryProxyRegistry::ForgetKept(const std::string& name) {
  std::lock_guard lock(mu_);
  kept_.erase(name);
  return vexa::Status::Ok();
}

vexa::Result<std::vector<std::string>> MemoryProxyRegistry::UserHiveNames() {
  std::lock_guard lock(mu_);
  if (listing_failure_) return *listing_failure_;
  return order_;
}

ProxyReading MemoryProxyRegistry::Read(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = profiles_.find(name);
  if (it == profiles_.end()) return {};
  // A missing profile yields a value-initialised reading. The enabled flag is set only when
  // ProxyEnable is present and nonzero. The server is filled only while enabled, and an enabled
  // profile with no server reports an empty string.
  ProxyReading reading{true, it->second.proxy_enable.value_or(0) != 0, {}};
  if (reading.enabled) reading.server = it->second.proxy_server.value_or("");
  return reading;
}

uint64_t MemoryProxyRegistry::Writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

uint64_t MemoryProxyRegistry::WaitForWrite(uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate covers spurious wakeups, and it covers writes made before the wait began: if
  // writes_ is already past `seen`, the call returns at once.
  written_.wait_for(lock, timeout, [&] { return writes_ > seen; });
  return writes_;
}

vexa::Status MemoryProxyRegistry::Write(const std::string& name, bool on, const ProxyConfig& config) {
  std::lock_guard lock(mu_);
  vexa::Result<Profile*> opened = OpenForWrite(name);
  if (!opened) return opened.error();
  Profile& p = **opened;
  if (!on) {
    p.proxy_enable = 0;
    return vexa::Status::Ok();
  }
  p.proxy_enable = 1;
  p.proxy_server = config.Server;
  // An empty bypass list leaves any existing ProxyOverride in place instead of clearing it.
  if (!config.BypassList.empty()) p.proxy_override = config.BypassList;
  // Switching on always removes the auto-config URL, whatever it held.
  p.auto_config_url.reset();
  return vexa::Status::Ok();
}

}  // namespace vexa::helper::supervision
