/*
 * Builds the tunnel's system parts on first use and passes the supervisor's calls on to them: a
 * Parts record of the TunnelNetwork, the system driver, the library engine and the
 * EngineLifecycle. A successful set-up records the session's state (`engine_up_`, `engine_dns_`,
 * `local_dns_`). After that, each tick's SyncTunnelDns follows changes of the physical resolvers
 * and sets the adapter's DNS servers and block, but only once the split routes are in. Teardown
 * removes the DNS guard, stops the engine and then flushes the resolver cache if the engine was
 * answering DNS. EngineFailure, teardown, route removal, RemoveTunnelDns and DeviceName never
 * build the parts; they return early when none exist.
 */
#include "helper/tunnel/lifecycle/system_tunnel.h"

#include "engine/base/log.h"
#include "engine/engine.h"
#include "helper/logging/log.h"
#include "helper/tunnel/decisions/default_routes.h"
#include "helper/tunnel/decisions/foreign_routes.h"

namespace vexa::helper::tunnel {
// Not in an anonymous namespace: SystemTunnel::Parts holds one.
namespace system_tunnel_detail {

// The engine library behind the lifecycle's engine seam. Its lines go to the service's
// log (they carry the engine's own tag).
class LibraryEngine final : public TunEngine {
 public:
  // The log hook is process-wide. The destructor stops the engine before clearing the hook, so the
  // lines the stop writes still reach the service's log.
  explicit LibraryEngine(NetInterfaces& interfaces) : interfaces_(interfaces) {
    vexa::engine::SetLogHook([](vexa::engine::LogLevel, std::string_view line) { vexa::helper::LogLine(line); });
  }
  ~LibraryEngine() override {
    engine_.Stop();
    vexa::engine::SetLogHook({});
  }
  void Insert(const vexa::engine::EngineConfig& config) override {
    // The engine opens the device by the name the system gives it (Linux names have no
    // blanks); everything else is handed over as it is.
    vexa::engine::EngineConfig system = config;
    // Only the device name is translated. The lifecycle keeps the given name in its own record,
    // where it still looks up and logs by that name.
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
  // Gives nullopt before Start and after Stop. When the engine was started and is not running, it
  // gives the engine's last error, or a generic one when the engine kept none.
  std::optional<vexa::Error> Failure() override {
    if (!started_ || engine_.Running()) return std::nullopt;
    return engine_.LastError().value_or(vexa::Error{"engine not running"});
  }
  vexa::Status UpdateLocalDns(const std::vector<std::string>& resolvers, uint32_t interface_index) {
    return engine_.UpdateLocalDns(resolvers, interface_index);
  }

 private:
  NetInterfaces& interfaces_;
  vexa::engine::Engine engine_;
  bool started_ = false;  // Start was called and Stop has not been since
};

}  // namespace system_tunnel_detail

// The members are built in the order they are declared. `network` must come first, because the
// driver and the engine take its Interfaces() and the lifecycle takes references to all three;
// reordering the members would hand out references to objects not yet built. While Parts is being
// built, `parts_` is still null, so the network's device-name callback gives "".
struct SystemTunnel::Parts {
  Parts(SystemTunnel& owner, Clock& clock, SystemBindings bindings)
      : network(
            std::move(bindings), BuildTunnelSettings(), [&owner] { return owner.DeviceName(); },
            [&owner] { return owner.dns_wanted_; }, clock),
        driver(MakeSystemTunDriver(network.Interfaces())),
        engine(network.Interfaces()),
        lifecycle(*driver, engine, network, clock) {}

  TunnelNetwork network;
  std::unique_ptr<TunDriver> driver;
  system_tunnel_detail::LibraryEngine engine;
  EngineLifecycle lifecycle;
};

SystemTunnel::SystemTunnel(Clock& clock) : SystemTunnel(clock, MakeSystemBindings) {}

SystemTunnel::SystemTunnel(Clock& clock, std::function<SystemBindings()> make_bindings)
    : clock_(clock), make_bindings_(std::move(make_bindings)) {}

SystemTunnel::~SystemTunnel() = default;

// `make_bindings_` is called once, on the first call that needs the parts; every later call reuses
// them.
SystemTunnel::Parts& SystemTunnel::parts() {
  if (!parts_) parts_ = std::make_unique<Parts>(*this, clock_, make_bindings_());
  return *parts_;
}

EngineLifecycle& SystemTunnel::Lifecycle() { return parts().lifecycle; }

TunnelNetwork& SystemTunnel::Network() { return parts().network; }

bool SystemTunnel::physicalNetworkAvailable() { return tunnel::physicalNetworkAvailable(Network().Context()); }

// On success the per-session state starts fresh. Clearing `block_warned_` lets the block warning
// appear once in each session, and resetting the failure time logs the first server failure at
// once. `local_dns_` starts from the engine's own settings, so RefreshLocalDns acts only on a real
// change.
vexa::Status SystemTunnel::setupTUNEngine(uint16_t proxy_port, const OneShot& stop) {
  vexa::Status started = Lifecycle().setupTUNEngine(proxy_port, stop);
  if (!started) return started;
  engine_up_ = true;
  engine_dns_ = dns_wanted_;
  block_warned_ = false;
  last_servers_failure_log_.reset();
  const vexa::engine::DnsSettings& dns = Lifecycle().engineKey().dns;
  local_dns_ = {dns.local_interface, dns.local_resolvers};
  if (dns.enabled) {
    std::string local;
    for (const auto& r : dns.local_resolvers) local += (local.empty() ? "" : ", ") + r;
    vexa::helper::Logf("%sTUN DNS at %s %s (local names: %s on if %u; other questions: %s)", vexa::helper::kTunnelTag,
                       dns.tunnel_ipv4.c_str(), dns.tunnel_ipv6.c_str(), local.empty() ? "none" : local.c_str(),
                       dns.local_interface, dns.upstream.empty() ? "none" : dns.upstream.c_str());
  } else if (!dns_wanted_) {
    vexa::helper::Logf("%sTUN DNS handling off (disabledTunDns)", vexa::helper::kTunnelTag);
  }
  return started;
}

// Each tick retries only what is not yet in place and logs only changes. For example: on the first
// tick the servers are set but the block fails, which logs the warning and "servers set". On a
// later tick the block succeeds; because `had_block` was false, the combined line is logged.
// Server failures are logged at most once every 30 s.
void SystemTunnel::ApplyTunnelDns() {
  const vexa::engine::EngineConfig& key = Lifecycle().engineKey();
  const bool had_servers = Network().DnsServersSet(), had_block = Network().DnsBlocked();
  if (!had_servers) {
    if (vexa::Status set = Network().SetDnsServers(key.device, key.dns); !set) {
      const auto now = clock_.Now();
      if (!last_servers_failure_log_ || now - *last_servers_failure_log_ >= std::chrono::seconds(30)) {
        last_servers_failure_log_ = now;
        vexa::helper::Logf("%sTUN DNS servers of %s not set, retrying: %s", vexa::helper::kTunnelTag,
                           key.device.c_str(), set.error().message.c_str());
      }
    }
  }
  if (!had_block) {
    if (vexa::Status blocked = Network().BlockDns(key.device, key.dns); !blocked && !block_warned_) {
      block_warned_ = true;
      vexa::helper::Logf(
          "%swarning: TUN DNS lookups outside the tunnel are not blocked (is the filtering engine "
          "running?); the adapter's DNS servers are set and the block is retried at every tick: %s",
          vexa::helper::kTunnelTag, blocked.error().message.c_str());
    }
  }
  const bool servers = Network().DnsServersSet(), block = Network().DnsBlocked();
  if (servers && block && !(had_servers && had_block))
    vexa::helper::Logf("%sTUN DNS servers of %s set, name lookups blocked on other interfaces",
                       vexa::helper::kTunnelTag, key.device.c_str());
  else if (servers && !had_servers)
    vexa::helper::Logf("%sTUN DNS servers of %s set", vexa::helper::kTunnelTag, key.device.c_str());
}

void SystemTunnel::RefreshLocalDns() {
  const TunnelNetwork::LocalDns now = Network().PhysicalDns(Lifecycle().engineKey().dns);
  // No physical network at this moment: the supervisor takes the session down if it stays so.
  if (now.interface_index == 0 || now == local_dns_) return;
  // `local_dns_` is not updated on failure, so the same change is tried again at the next tick.
  if (vexa::Status updated = parts().engine.UpdateLocalDns(now.resolvers, now.interface_index); !updated) {
    vexa::helper::Logf("%sTUN DNS: new local resolvers not taken: %s", vexa::helper::kTunnelTag,
                       updated.error().message.c_str());
    return;
  }
  std::string list;
  for (const auto& r : now.resolvers) list += (list.empty() ? "" : ", ") + r;
  vexa::helper::Logf("%sTUN DNS: the physical network changed; local names now go to %s on if %u",
                     vexa::helper::kTunnelTag, list.empty() ? "none" : list.c_str(), now.interface_index);
  local_dns_ = now;
}

void SystemTunnel::RemoveTunnelDns() {
  // Does nothing when the parts were never built or the guard was never applied, so it is harmless
  // to call twice, as teardown does after route removal.
  if (!parts_ || !parts_->network.DnsGuardApplied()) return;
  vexa::Status removed = parts_->network.RemoveDnsGuard();
  if (removed)
    vexa::helper::Logf("%sTUN DNS servers and name-lookup block removed", vexa::helper::kTunnelTag);
  else
    vexa::helper::Logf("%sTUN DNS clean-up failed: %s", vexa::helper::kTunnelTag, removed.error().message.c_str());
}

// Returns true only while an engine runs with a DNS choice that differs from `wanted`. When no
// engine is up, the wish is just stored for the next set-up, because the network reads
// `dns_wanted_` through its callback.
bool SystemTunnel::SyncTunnelDns(bool wanted) {
  dns_wanted_ = wanted;
  if (!engine_up_) return false;
  if (engine_dns_ != wanted) return true;
  if (engine_dns_ && routes_in_ && Lifecycle().engineKey().dns.enabled) {
    RefreshLocalDns();
    ApplyTunnelDns();
  }
  return false;
}

bool SystemTunnel::tunAcceptableReady() { return Lifecycle().tunAcceptableReady(); }

bool SystemTunnel::waitTunReady(std::chrono::milliseconds timeout, const OneShot& stop) {
  return Lifecycle().waitTunReady(timeout, stop);
}

std::optional<vexa::Error> SystemTunnel::EngineFailure() {
  if (!parts_) return std::nullopt;
  return parts_->lifecycle.EngineFailure();
}

void SystemTunnel::teardownTUNEngine() {
  // Nothing was ever started when the parts were never assembled.
  if (!parts_) return;
  RemoveTunnelDns();  // normally gone with the routes already
  // Read before `engine_up_` is cleared, because that change would make it false.
  const bool had_dns = engine_up_ && engine_dns_ && parts_->lifecycle.engineKey().dns.enabled;
  engine_up_ = false;
  parts_->lifecycle.teardownTUNEngine();
  // Answers from the mapping range that the system's resolver cache still holds would
  // now go to the physical network and lead nowhere.
  if (had_dns) {
    if (vexa::Status flushed = parts_->network.FlushResolverCache(); flushed)
      vexa::helper::Logf("%sTUN DNS resolver cache flushed", vexa::helper::kTunnelTag);
    else
      vexa::helper::Logf("%sTUN DNS resolver cache not flushed: %s", vexa::helper::kTunnelTag,
                         flushed.error().message.c_str());
  }
}

void SystemTunnel::cleanForeignDefaultRoutes() { tunnel::cleanForeignDefaultRoutes(Network().Context()); }

vexa::Status SystemTunnel::applyWindowsSplitRoutes() {
  // The DNS mapping routes are only included when the running engine answers DNS itself.
  const bool with_dns = engine_up_ && engine_dns_ && Lifecycle().engineKey().dns.enabled;
  vexa::Status routes = tunnel::applyWindowsSplitRoutes(Network().Context(), with_dns);
  // The tunnel's resolver hands out addresses that only the tunnel reaches: Windows is
  // pointed at it only once the routes (the mapping ranges' included) are in, at the
  // next tick (SyncTunnelDns), which runs under the supervisor's lock as this does not.
  if (routes) routes_in_ = true;
  return routes;
}

vexa::Status SystemTunnel::removeWindowsSplitRoutes() {
  if (!parts_) return vexa::Status::Ok();
  RemoveTunnelDns();
  routes_in_ = false;
  return tunnel::removeWindowsSplitRoutes(parts_->network.Context());
}

// Gives "" until the parts exist, and so also while they are being built.
std::string SystemTunnel::DeviceName() { return parts_ ? parts_->lifecycle.engineKey().device : std::string(); }

}  // namespace vexa::helper::tunnel
