#include "helper/tunnel/lifecycle/system_tunnel.h"

#include "engine/base/log.h"
#include "engine/engine.h"
#include "helper/logging/log.h"
#include "helper/tunnel/decisions/default_routes.h"
#include "helper/tunnel/decisions/foreign_routes.h"

namespace helper::tunnel {
// Not in an anonymous namespace: SystemTunnel::Parts holds one.
namespace system_tunnel_detail {

// The engine library behind the lifecycle's engine seam. Its lines go to the service's
// log (they carry the engine's own tag).
class LibraryEngine final : public TunEngine {
 public:
  explicit LibraryEngine(NetInterfaces& interfaces) : interfaces_(interfaces) {
    vexatun::SetLogHook([](vexatun::LogLevel, std::string_view line) { helper::LogLine(line); });
  }
  ~LibraryEngine() override {
    engine_.Stop();
    vexatun::SetLogHook({});
  }
  void Insert(const vexatun::EngineConfig& config) override {
    // The engine opens the device by the name the system gives it (Linux names have no
    // blanks); everything else is handed over as it is.
    vexatun::EngineConfig system = config;
    system.device = interfaces_.SystemName(config.device);
    engine_.Insert(system);
  }
  void Start() override {
    engine_.Start();
    started_ = true;
  }
  void Stop() override {
    engine_.Stop();
    started_ = false;
  }
  std::optional<vexa::Error> Failure() override {
    if (!started_ || engine_.Running()) return std::nullopt;
    return engine_.LastError().value_or(vexa::Error{"engine not running"});
  }

 private:
  NetInterfaces& interfaces_;
  vexatun::Engine engine_;
  bool started_ = false;  // Start was called and Stop has not been since
};

}  // namespace system_tunnel_detail

struct SystemTunnel::Parts {
  explicit Parts(SystemTunnel& owner, Clock& clock)
      : network([&owner] { return owner.deviceName(); }, clock),
        driver(MakeSystemTunDriver(network.interfaces())),
        engine(network.interfaces()),
        lifecycle(*driver, engine, network, clock) {}

  TunnelNetwork network;
  std::unique_ptr<TunDriver> driver;
  system_tunnel_detail::LibraryEngine engine;
  EngineLifecycle lifecycle;
};

SystemTunnel::SystemTunnel(Clock& clock) : clock_(clock) {}

SystemTunnel::~SystemTunnel() = default;

SystemTunnel::Parts& SystemTunnel::parts() {
  if (!parts_) parts_ = std::make_unique<Parts>(*this, clock_);
  return *parts_;
}

EngineLifecycle& SystemTunnel::lifecycle() { return parts().lifecycle; }

TunnelNetwork& SystemTunnel::network() { return parts().network; }

bool SystemTunnel::physicalNetworkAvailable() { return tunnel::physicalNetworkAvailable(network().context()); }

vexa::Status SystemTunnel::setupTUNEngine(uint16_t proxyPort) {
  network().setDnsWanted(dnsWanted_);
  vexa::Status started = lifecycle().setupTUNEngine(proxyPort);
  if (!started) return started;
  engineUp_ = true;
  engineDns_ = dnsWanted_;
  const vexatun::DnsSettings& dns = lifecycle().engineKey().dns;
  if (dns.enabled) {
    std::string local;
    for (const auto& r : dns.local_resolvers) local += (local.empty() ? "" : ", ") + r;
    helper::Logf("%sTUN DNS at %s %s (local names: %s on if %u; other questions: %s)", helper::kTunnelTag,
                 dns.tunnel_ipv4.c_str(), dns.tunnel_ipv6.c_str(), local.empty() ? "none" : local.c_str(),
                 dns.local_interface, dns.upstream.empty() ? "none" : dns.upstream.c_str());
    applyTunnelDns();
  } else if (!dnsWanted_) {
    helper::Logf("%sTUN DNS handling off (disabledTunDns)", helper::kTunnelTag);
  }
  return started;
}

void SystemTunnel::applyTunnelDns() {
  const vexatun::EngineConfig& key = lifecycle().engineKey();
  vexa::Status applied = network().ApplyDnsGuard(key.device, key.dns);
  if (applied) {
    lastDnsFailureLog_.reset();
    helper::Logf("%sTUN DNS servers of %s set, port 53 blocked on other interfaces", helper::kTunnelTag,
                 key.device.c_str());
    return;
  }
  const auto now = clock_.now();
  if (lastDnsFailureLog_ && now - *lastDnsFailureLog_ < std::chrono::seconds(30)) return;
  lastDnsFailureLog_ = now;
  helper::Logf("%sTUN DNS filters not applied, retrying: %s", helper::kTunnelTag, applied.error().message.c_str());
}

bool SystemTunnel::syncTunnelDns(bool wanted) {
  dnsWanted_ = wanted;
  if (!engineUp_) return false;
  if (engineDns_ != wanted) return true;
  if (lifecycle().engineKey().dns.enabled && !network().dnsGuardApplied()) applyTunnelDns();
  return false;
}

bool SystemTunnel::tunAcceptableReady() { return lifecycle().tunAcceptableReady(); }

bool SystemTunnel::waitTunReady(std::chrono::milliseconds timeout) { return lifecycle().waitTunReady(timeout); }

std::optional<vexa::Error> SystemTunnel::engineFailure() {
  if (!parts_) return std::nullopt;
  return parts_->lifecycle.engineFailure();
}

void SystemTunnel::teardownTUNEngine() {
  // Nothing was ever started when the parts were never assembled.
  if (!parts_) return;
  // Lookups go back to the physical network's resolvers before the engine goes.
  if (parts_->network.dnsGuardApplied()) {
    vexa::Status removed = parts_->network.RemoveDnsGuard();
    if (removed)
      helper::Logf("%sTUN DNS servers and port-53 block removed", helper::kTunnelTag);
    else
      helper::Logf("%sTUN DNS clean-up failed: %s", helper::kTunnelTag, removed.error().message.c_str());
  }
  engineUp_ = false;
  parts_->lifecycle.teardownTUNEngine();
}

void SystemTunnel::cleanForeignDefaultRoutes() { tunnel::cleanForeignDefaultRoutes(network().context()); }

vexa::Status SystemTunnel::applyWindowsSplitRoutes() { return tunnel::applyWindowsSplitRoutes(network().context()); }

vexa::Status SystemTunnel::removeWindowsSplitRoutes() {
  if (!parts_) return vexa::Status::Ok();
  return tunnel::removeWindowsSplitRoutes(parts_->network.context());
}

std::string SystemTunnel::deviceName() { return parts_ ? parts_->lifecycle.engineKey().device : std::string(); }

}  // namespace helper::tunnel
