#pragma once
// The proxy of every user profile, kept pointed at the core while the product owns its
// port and switched off when it does not.
//
// syncSystemProxy is called once per supervisor tick with the supervisor's state lock
// held; it decides quickly and hands every registry change to a background task. Those
// tasks run runSystemProxy one at a time under proxyMu and re-check proxyActive first,
// so a queued run that the supervisor has since overruled does nothing.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "helper/supervision/clock.h"
#include "helper/supervision/proxy_match.h"
#include "helper/supervision/proxy_registry.h"
#include "helper/supervision/supervisor_seams.h"

namespace helper::supervision {

// Runs a task in the background. The default starts a detached thread.
using TaskRunner = std::function<void(std::function<void()>)>;

struct SystemProxyDeps {
  ProxyRegistry* registry = nullptr;
  Clock* clock = nullptr;
  std::function<bool()> systemProxyDisabled;    // the "disabledSystemProxy" flag
  std::function<ProxyIdentity()> identity;       // ListenAddr and ListenPortStr, read anew
  std::function<bool()> portOwnedByProduct;      // asked again before enabling
  std::function<vexa::Status()> enableLoopback;  // store-app loopback exemption
  // Installs, once per process, the signal watcher that switches the proxies off.
  std::function<void(const ProxyConfig&)> setupGracefulShutdown;
  TaskRunner runInBackground;                    // empty: detached threads
};

class SystemProxy final : public ProxySync {
 public:
  static constexpr std::chrono::seconds kReapplyInterval{30};
  static constexpr std::chrono::seconds kClearInterval{5};

  explicit SystemProxy(SystemProxyDeps deps);

  // Called with the supervisor's state lock held, once per tick.
  void syncSystemProxy(bool portUp) override;
  // Holds proxyMu for the whole run.
  void runSystemProxy(bool enable, bool clearKnownOurs);
  vexa::Status setProxy();
  void setProxyEnable(bool on, const ProxyConfig& config);

  bool systemProxyIsOurs();
  // Whether switching off writes this profile: only while it has the product's proxy on.
  bool switchOffConcerns(const ProxyReading& reading);
  vexa::Result<std::vector<std::string>> getAllUserSIDsFromRegistry();

  bool proxyActive() const { return proxyActive_.load(); }
  // Written only under the supervisor's state lock.
  void setProxyActive(bool active) override { proxyActive_.store(active); }
  // The supervisor's stop: runSystemProxy(false, true) on the caller's thread.
  void clearAllProxies() override { runSystemProxy(false, true); }

 private:
  void startRun(bool enable, bool clearKnownOurs);

  SystemProxyDeps deps_;
  std::atomic<bool> proxyActive_{false};
  // Under the supervisor's state lock.
  Clock::time_point lastProxyEnsure_{};
  std::optional<Clock::time_point> lastProxyClearAttempt_;
  std::mutex proxyMu_;
};

}  // namespace helper::supervision
