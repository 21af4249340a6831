#include "helper/supervision/memory_proxy_registry.h"

#include <algorithm>

namespace vexa::helper::supervision {

void MemoryProxyRegistry::putProfile(const std::string& name, Profile profile) {
  std::lock_guard lock(mu_);
  if (name != kCurrentUser && std::find(order_.begin(), order_.end(), name) == order_.end()) order_.push_back(name);
  profiles_[name] = std::move(profile);
}

std::optional<MemoryProxyRegistry::Profile> MemoryProxyRegistry::profile(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = profiles_.find(name);
  if (it == profiles_.end()) return std::nullopt;
  return it->second;
}

void MemoryProxyRegistry::failWrites(const std::string& name, std::optional<vexa::Error> error) {
  std::lock_guard lock(mu_);
  if (error)
    writeFailures_[name] = *error;
  else
    writeFailures_.erase(name);
}

void MemoryProxyRegistry::failHiveListing(std::optional<vexa::Error> error) {
  std::lock_guard lock(mu_);
  listingFailure_ = std::move(error);
}

void MemoryProxyRegistry::failKeeping(std::optional<vexa::Error> error) {
  std::lock_guard lock(mu_);
  keepingFailure_ = std::move(error);
}

void MemoryProxyRegistry::unloadProfile(const std::string& name) {
  std::lock_guard lock(mu_);
  profiles_.erase(name);
  order_.erase(std::remove(order_.begin(), order_.end(), name), order_.end());
}

namespace {

std::optional<RawValue> textOrNone(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return textValue(*text);
}

std::optional<std::string> textOf(const std::optional<RawValue>& value) {
  if (!value) return std::nullopt;
  ProfileProxyValues holder;
  holder.proxyServer = value;
  return proxyServerOf(holder);
}

}  // namespace

std::optional<ProfileProxyValues> MemoryProxyRegistry::readProfileValues(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = profiles_.find(name);
  if (it == profiles_.end()) return std::nullopt;
  const Profile& p = it->second;
  ProfileProxyValues values;
  if (p.proxyEnable) values.proxyEnable = dwordValue(*p.proxyEnable);
  values.proxyServer = textOrNone(p.proxyServer);
  values.proxyOverride = textOrNone(p.proxyOverride);
  values.autoConfigUrl = textOrNone(p.autoConfigUrl);
  return values;
}

vexa::Status MemoryProxyRegistry::writeProfileValues(const std::string& name, const ProfileProxyValues& values) {
  std::lock_guard lock(mu_);
  ++writes_;
  written_.notify_all();
  if (auto failure = writeFailures_.find(name); failure != writeFailures_.end()) return failure->second;
  auto it = profiles_.find(name);
  if (it == profiles_.end()) return vexa::Error{"open " + name + ": the key does not exist", 2};
  Profile& p = it->second;
  p.proxyEnable = values.proxyEnable ? std::optional(proxyEnableOf(values)) : std::nullopt;
  p.proxyServer = textOf(values.proxyServer);
  p.proxyOverride = textOf(values.proxyOverride);
  p.autoConfigUrl = textOf(values.autoConfigUrl);
  return vexa::Status::Ok();
}

vexa::Result<std::vector<std::string>> MemoryProxyRegistry::keptProfileNames() {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& [name, kept] : kept_) names.push_back(name);
  return names;
}

std::optional<KeptProxyValues> MemoryProxyRegistry::readKept(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = kept_.find(name);
  if (it == kept_.end()) return std::nullopt;
  return it->second;
}

vexa::Status MemoryProxyRegistry::writeKept(const std::string& name, const KeptProxyValues& kept) {
  std::lock_guard lock(mu_);
  if (keepingFailure_) return *keepingFailure_;
  kept_[name] = kept;
  return vexa::Status::Ok();
}

vexa::Status MemoryProxyRegistry::forgetKept(const std::string& name) {
  std::lock_guard lock(mu_);
  kept_.erase(name);
  return vexa::Status::Ok();
}

vexa::Result<std::vector<std::string>> MemoryProxyRegistry::userHiveNames() {
  std::lock_guard lock(mu_);
  if (listingFailure_) return *listingFailure_;
  return order_;
}

ProxyReading MemoryProxyRegistry::read(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = profiles_.find(name);
  if (it == profiles_.end()) return {};
  ProxyReading reading{true, it->second.proxyEnable.value_or(0) != 0, {}};
  if (reading.enabled) reading.server = it->second.proxyServer.value_or("");
  return reading;
}

uint64_t MemoryProxyRegistry::writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

uint64_t MemoryProxyRegistry::waitForWrite(uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  written_.wait_for(lock, timeout, [&] { return writes_ > seen; });
  return writes_;
}

vexa::Status MemoryProxyRegistry::write(const std::string& name, bool on, const ProxyConfig& config) {
  std::lock_guard lock(mu_);
  ++writes_;
  written_.notify_all();
  if (auto failure = writeFailures_.find(name); failure != writeFailures_.end()) return failure->second;
  auto it = profiles_.find(name);
  if (it == profiles_.end()) return vexa::Error{"open " + name + ": the key does not exist", 2};
  Profile& p = it->second;
  if (!on) {
    p.proxyEnable = 0;
    return vexa::Status::Ok();
  }
  p.proxyEnable = 1;
  p.proxyServer = config.Server;
  if (!config.BypassList.empty()) p.proxyOverride = config.BypassList;
  p.autoConfigUrl.reset();
  return vexa::Status::Ok();
}

}  // namespace vexa::helper::supervision
