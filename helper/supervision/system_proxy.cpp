/*
 * Keeps the product's proxy written into the current user's and every listed user profile's proxy
 * settings while the core's port is up, and takes it out again when it is not. syncSystemProxy
 * runs on the loop's tick and only decides what to do. The registry work runs as a background task
 * in runSystemProxy; proxyMu_ serialises these runs, and each checks the decision again. Before a
 * profile is overwritten, its previous values are kept aside. They are put back later unless their
 * owner changed them meanwhile, and written_ remembers the last server written so that a later
 * switch-off can recognise it.
 */
#include "helper/supervision/system_proxy.h"

#include <thread>

#include "common/text.h"
#include "helper/logging/log.h"

namespace vexa::helper::supervision {

// Without an injected runner, each run gets a detached thread of its own, so scheduling a run
// returns at once.
SystemProxy::SystemProxy(SystemProxyDeps deps) : deps_(std::move(deps)) {
  if (!deps_.run_in_background)
    deps_.run_in_background = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
}

void SystemProxy::StartRun(bool enable, bool clear_known_ours, const runtime_files::DataDirReading& tick) {
  // tick is captured by value, so the run uses the reading of the tick that scheduled it.
  deps_.run_in_background([this, enable, clear_known_ours, tick] { runSystemProxy(enable, clear_known_ours, tick); });
}

void SystemProxy::syncSystemProxy(bool port_up, const runtime_files::DataDirReading& tick) {
  const auto now = deps_.clock->Now();
  if (!tick.system_proxy_disabled && port_up) {
    // This stops an old clear attempt from holding back the first retry after a later switch-off.
    lastProxyClearAttempt_.reset();
    if (proxyActive_.load()) {
      if (now - lastProxyEnsure_ < kReapplyInterval) return;
      lastProxyEnsure_ = now;
      StartRun(true, false, tick);
      return;
    }
    proxyActive_.store(true);
    lastProxyEnsure_ = now;
    StartRun(true, false, tick);
    return;
  }
  // The flag flips before the run is scheduled, so an enable run still waiting sees it and backs
  // off. clear_known_ours skips the check across all profiles.
  if (proxyActive_.load()) {
    proxyActive_.store(false);
    StartRun(false, true, tick);
    return;
  }
  // A retry happens at most once per kClearInterval, and only while systemProxyIsOurs holds or
  // kept values can be put back.
  if (lastProxyClearAttempt_ && now - *lastProxyClearAttempt_ < kClearInterval) return;
  if (!systemProxyIsOurs(IdentityOf(tick)) && !KeptValuesToPutBack()) return;
  lastProxyClearAttempt_ = now;
  StartRun(false, false, tick);
}

void SystemProxy::runSystemProxy(bool enable, bool clear_known_ours, const runtime_files::DataDirReading& tick) {
  // A later tick may have reversed the decision before this run got the lock, hence the recheck of
  // proxyActive_.
  std::lock_guard lock(proxyMu_);
  const ProxyIdentity ours = IdentityOf(tick);
  if (enable) {
    // Ownership is checked again here because the port may have changed hands after the tick
    // looked.
    if (!proxyActive_.load() || tick.system_proxy_disabled || !deps_.port_owned_by_product(tick)) return;
    if (systemProxyIsOurs(ours)) return;
    (void)setProxy(ours);  // always succeeds; failures are logged per profile
    return;
  }
  if (proxyActive_.load()) return;
  if (!clear_known_ours && !systemProxyIsOurs(ours) && !KeptValuesToPutBack()) return;
  setProxyEnable(false, ProxyConfig{ours.listen_addr, {}});
}

vexa::Status SystemProxy::setProxy(const ProxyIdentity& ours) {
  ProxyConfig config{ours.listen_addr, std::string(kProxyBypassList)};
  if (deps_.setupGracefulShutdown) deps_.setupGracefulShutdown(config);
  setProxyEnable(true, config);
  // A failure of the loopback exemption is only logged; the proxy stays written.
  if (deps_.enable_loopback) {
    vexa::Status status = deps_.enable_loopback();
    if (!status) Logf("Failed to enable UWP loopback: %s", status.error().message.c_str());
  }
  return vexa::Status::Ok();
}

// Switching off is for the product's own proxy only: a profile whose proxy is off, or
// points anywhere else, is the user's setting and keeps every byte of it (a stop of the
// service, an uninstall or a signal must not switch off a user's corporate proxy).
bool SystemProxy::SwitchOffConcerns(const ProxyReading& reading, const std::optional<ProxyIdentity>& named) {
  if (!reading.ok || !reading.enabled) return false;
  // named is this call's server and written_ the last one written. Checking both also catches a
  // profile left at an old port.
  if (named && proxyServerStringIsOurs(reading.server, *named)) return true;
  std::lock_guard lock(written_mu_);
  return written_ && proxyServerStringIsOurs(reading.server, *written_);
}

std::vector<ProxyIdentity> SystemProxy::KnownIdentities(const std::optional<ProxyIdentity>& named) {
  std::vector<ProxyIdentity> known;
  if (named) known.push_back(*named);
  std::lock_guard lock(written_mu_);
  if (written_) known.push_back(*written_);
  return known;
}

bool SystemProxy::KeepAside(const std::string& name, const ProxyConfig& config,
                            const std::optional<ProxyIdentity>& named) {
  // Existing kept values are never replaced, so a second enable cannot store the product's own
  // proxy as the owner's.
  if (deps_.registry->ReadKept(name)) return true;  // the first values are the owner's
  const std::optional<ProfileProxyValues> values = deps_.registry->ReadProfileValues(name);
  if (!values) return true;  // unreadable: the write fails too, and says so
  // A value that is the product's already (a crash, or a run that lost its kept values)
  // is never taken for the owner's.
  for (const ProxyIdentity& identity : KnownIdentities(named))
    if (proxyServerStringIsOurs(ProxyServerOf(*values), identity)) return true;
  vexa::Status kept = deps_.registry->WriteKept(name, KeptProxyValues{*values, config.Server});
  if (kept) return true;
  Logf("Failed to keep the proxy settings of SID %s aside, left unchanged: %s", name.c_str(),
       kept.error().message.c_str());
  // If the values cannot be kept aside, the profile is left untouched, so its owner's settings are
  // never lost.
  return false;
}

void SystemProxy::SwitchOff(const std::string& name, const std::function<ProxyReading()>& reading,
                            const std::function<vexa::Status()>& write_off, const std::optional<ProxyIdentity>& named) {
  // With no kept values, only a recognised product entry is switched off; with kept values, the
  // owner's values go back.
  const std::optional<KeptProxyValues> kept = deps_.registry->ReadKept(name);
  if (!kept) {
    if (!SwitchOffConcerns(reading(), named)) return;
    vexa::Status status = write_off();
    if (status) return;
    if (name == deps_.registry->CurrentUserName())
      Logf("Failed to set current user proxy: %s", status.error().message.c_str());
    else
      Logf("Failed to set proxy for SID %s: %s", name.c_str(), status.error().message.c_str());
    return;
  }
  const std::optional<ProfileProxyValues> now = deps_.registry->ReadProfileValues(name);
  if (!now) return;  // not loaded: put back when it is (KeptValuesToPutBack)
  // Only a failed write keeps the values for a later try. Every other outcome, including a change
  // by the owner, forgets them.
  if (DecideKept(*kept, *now, KnownIdentities(named)) == KeptOutcome::kChangedByUser) {
    Logf("Proxy settings of SID %s were changed by their owner meanwhile; left as they are", name.c_str());
  } else if (vexa::Status put = deps_.registry->WriteProfileValues(name, kept->own); !put) {
    Logf("Failed to put back the proxy settings of SID %s: %s", name.c_str(), put.error().message.c_str());
    return;  // kept for the next try
  } else {
    Logf("Put back the proxy settings of SID %s", name.c_str());
  }
  if (vexa::Status forgot = deps_.registry->ForgetKept(name); !forgot)
    Logf("Failed to forget the kept proxy settings of SID %s: %s", name.c_str(), forgot.error().message.c_str());
}

void SystemProxy::setProxyEnable(bool on, const ProxyConfig& config) {
  std::optional<ProxyIdentity> named;
  // A server without a port, such as a bare host, names no identity, so only written_ can match.
  if (auto [host, port] = splitProxyHostPort(config.Server); !port.empty()) named = ProxyIdentity{config.Server, port};
  if (on && named) {
    std::lock_guard lock(written_mu_);
    written_ = named;
  }
  Logf("Setting proxy for current user...");
  const std::string self = deps_.registry->CurrentUserName();
  if (on) {
    if (KeepAside(self, config, named)) {
      vexa::Status own = deps_.registry->setCurrentUserProxyEnableHandler(true, config);
      if (!own) Logf("Failed to set current user proxy: %s", own.error().message.c_str());
    }
  } else {
    SwitchOff(
        self, [this] { return deps_.registry->readCurrentUserProxy(); },
        [this, &config] { return deps_.registry->setCurrentUserProxyEnableHandler(false, config); }, named);
  }

  auto names = getAllUserSIDsFromRegistry();
  // Without a SID list, only the current user is handled this time.
  if (!names) {
    Logf("Failed to get user SIDs: %s", names.error().message.c_str());
    return;
  }
  // One task per profile, so that many loaded profiles do not delay the switch.
  std::vector<std::thread> tasks;
  tasks.reserve(names->size());
  for (const std::string& name : *names) {
    // The references stay valid because every task is joined before these locals go out of scope.
    tasks.emplace_back([this, &name, on, &config, &named] {
      if (!on) {
        SwitchOff(
            name, [this, &name] { return deps_.registry->readProxyForSID(name); },
            [this, &name, &config] { return deps_.registry->setProxyEnableHandler(name, false, config); }, named);
        return;
      }
      if (!KeepAside(name, config, named)) return;
      vexa::Status status = deps_.registry->setProxyEnableHandler(name, true, config);
      if (!status) Logf("Failed to set proxy for SID %s: %s", name.c_str(), status.error().message.c_str());
    });
  }
  for (std::thread& task : tasks) task.join();
}

bool SystemProxy::systemProxyIsOurs(const ProxyIdentity& ours) {
  bool found_ours = false;
  // Returns true only if some enabled profile points at ours and no enabled profile points at a
  // non-empty other server. For example, the current user at ours plus one SID at another host
  // gives false.
  ProxyReading own = deps_.registry->readCurrentUserProxy();
  if (own.ok && own.enabled) {
    found_ours = proxyServerStringIsOurs(own.server, ours);
    if (!found_ours && !vexa::text::TrimSpace(own.server).empty()) return false;
  }
  auto names = getAllUserSIDsFromRegistry();
  // Without a SID list, the answer rests on the current user alone.
  if (!names) return found_ours;
  for (const std::string& name : *names) {
    ProxyReading reading = deps_.registry->readProxyForSID(name);
    if (!reading.ok || !reading.enabled) continue;
    if (proxyServerStringIsOurs(reading.server, ours))
      found_ours = true;
    else if (!vexa::text::TrimSpace(reading.server).empty())
      return false;
  }
  return found_ours;
}

bool SystemProxy::KeptValuesToPutBack() {
  auto names = deps_.registry->KeptProfileNames();
  if (!names) return false;
  // Only a profile that is readable now counts, because a put-back could only succeed for that
  // profile.
  for (const std::string& name : *names)
    if (deps_.registry->ReadProfileValues(name)) return true;
  return false;
}

vexa::Result<std::vector<std::string>> SystemProxy::getAllUserSIDsFromRegistry() {
  auto all = deps_.registry->UserHiveNames();
  if (!all) return all.error();
  std::vector<std::string> kept;
  for (std::string& name : *all) {
    if (!KeepUserHive(name)) continue;
    Logf("Found user SID: %s", name.c_str());
    kept.push_back(std::move(name));
  }
  // An empty filtered list is reported as an error, like a listing that failed.
  if (kept.empty()) return vexa::Error{"no user SIDs found in registry"};
  Logf("Total found %d user SIDs from registry", static_cast<int>(kept.size()));
  return kept;
}

}  // namespace vexa::helper::supervision
