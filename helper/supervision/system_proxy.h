#pragma once
// The proxy of every user profile, kept pointed at the core while the product owns its
// port and switched off when it does not.
//
// syncSystemProxy is called once per supervisor tick with the supervisor's state lock
// held, with the tick's reading of the data directory; it decides quickly and hands every
// registry change to a background task. Those tasks run runSystemProxy one at a time
// under proxyMu and re-check proxyActive first, so a queued run that the supervisor has
// since overruled does nothing. A run works from the reading of the tick that started it:
// the port it writes is the port whose ownership that tick checked.
//
// Before its first write to a profile, the service keeps the profile's own values aside
// (kept_proxy.h; never a value that is already the product's), and switching off puts
// them back byte for byte, unless the profile's owner changed the proxy meanwhile. Kept
// values outlive the service process: values a crash left behind, or those of a profile
// whose hive was not loaded at the switch-off, are put back at the first tick that finds
// the profile loaded while the product's proxy is off.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "helper/runtime_files/data_dir.h"
#include "helper/time/clock.h"
#include "helper/supervision/proxy_match.h"
#include "helper/supervision/proxy_registry.h"
#include "helper/supervision/supervisor_seams.h"

namespace vexa::helper::supervision {

// Runs a task in the background. The default starts a detached thread.
using TaskRunner = std::function<void(std::function<void()>)>;

struct SystemProxyDeps {
  ProxyRegistry* registry = nullptr;
  Clock* clock = nullptr;
  // Asked again, for the tick's port, before enabling.
  std::function<bool(const runtime_files::DataDirReading&)> port_owned_by_product;
  std::function<vexa::Status()> enable_loopback;  // store-app loopback exemption
  // Installs, once per process, the signal watcher that switches the proxies off.
  std::function<void(const ProxyConfig&)> setupGracefulShutdown;
  TaskRunner run_in_background;  // empty: detached threads
};

class SystemProxy final : public ProxySync {
 public:
  static constexpr std::chrono::seconds kReapplyInterval{30};
  static constexpr std::chrono::seconds kClearInterval{5};

  explicit SystemProxy(SystemProxyDeps deps);

  // Called with the supervisor's state lock held, once per tick.
  void syncSystemProxy(bool port_up, const runtime_files::DataDirReading& tick) override;
  // Holds proxyMu for the whole run. A clearing run with clear_known_ours switches off
  // without first checking that every profile is ours.
  void runSystemProxy(bool enable, bool clear_known_ours, const runtime_files::DataDirReading& tick);
  vexa::Status setProxy(const ProxyIdentity& ours);
  // Switching on keeps each profile's own values aside first; a profile whose values
  // cannot be kept is left unchanged. Switching off (on == false) puts kept values back
  // (kept_proxy.h, DecideKept) and, for a profile without kept values, writes
  // "ProxyEnable" 0 only while it has the product's proxy on: the one in config.server,
  // or the one this process wrote last.
  void setProxyEnable(bool on, const ProxyConfig& config);

  bool systemProxyIsOurs(const ProxyIdentity& ours);
  // Kept values of a loaded profile are waiting to be put back.
  bool KeptValuesToPutBack();
  vexa::Result<std::vector<std::string>> getAllUserSIDsFromRegistry();

  bool proxyActive() const { return proxyActive_.load(); }
  // Written only under the supervisor's state lock.
  void SetProxyActive(bool active) override { proxyActive_.store(active); }
  // The supervisor's stop: runSystemProxy(false, true) on the caller's thread.
  void ClearAllProxies(const runtime_files::DataDirReading& tick) override { runSystemProxy(false, true, tick); }

  // The proxy address and port text of a reading.
  static ProxyIdentity IdentityOf(const runtime_files::DataDirReading& tick) {
    return ProxyIdentity{tick.ListenAddr(), tick.ListenPortStr()};
  }

 private:
  void StartRun(bool enable, bool clear_known_ours, const runtime_files::DataDirReading& tick);
  // Whether switching off writes this profile: only while it has the product's proxy on.
  bool SwitchOffConcerns(const ProxyReading& reading, const std::optional<ProxyIdentity>& named);
  // The proxies this process knows as the product's: `named` and the one written last.
  std::vector<ProxyIdentity> KnownIdentities(const std::optional<ProxyIdentity>& named);
  // Keeps the profile's own values aside unless kept already or the product's; false
  // (logged) when they could not be kept.
  bool KeepAside(const std::string& name, const ProxyConfig& config, const std::optional<ProxyIdentity>& named);
  // Switches one profile off: puts its kept values back, or, when none were kept, switches
  // it off if `reading` (its proxy as read now) shows the product's proxy on.
  void SwitchOff(const std::string& name, const std::function<ProxyReading()>& reading,
                 const std::function<vexa::Status()>& write_off, const std::optional<ProxyIdentity>& named);

  SystemProxyDeps deps_;
  std::atomic<bool> proxyActive_{false};
  // Under the supervisor's state lock.
  Clock::time_point lastProxyEnsure_{};
  std::optional<Clock::time_point> lastProxyClearAttempt_;
  std::mutex proxyMu_;
  // The proxy this process last switched on; switching off still recognises it after the
  // port file has changed. Under written_mu_ (the signal watcher writes without proxyMu_).
  std::mutex written_mu_;
  std::optional<ProxyIdentity> written_;
};

}  // namespace vexa::helper::supervision
