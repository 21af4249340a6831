#include "helper/tunnel/lifecycle/system_tunnel.h"

#include "engine/engine.h"
#include "engine/log.h"
#include "helper/logging/log.h"
#include "helper/tunnel/decisions/default_routes.h"
#include "helper/tunnel/decisions/foreign_routes.h"

namespace helper::tunnel {
namespace {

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

}  // namespace

struct SystemTunnel::Parts {
  explicit Parts(SystemTunnel& owner, Clock& clock)
      : network([&owner] { return owner.deviceName(); }, clock),
        driver(MakeSystemTunDriver(network.interfaces())),
        engine(network.interfaces()),
        lifecycle(*driver, engine, network, clock) {}

  TunnelNetwork network;
  std::unique_ptr<TunDriver> driver;
  LibraryEngine engine;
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

vexa::Status SystemTunnel::setupTUNEngine(const std::string& listenAddr) {
  return lifecycle().setupTUNEngine(listenAddr);
}

bool SystemTunnel::tunAcceptableReady() { return lifecycle().tunAcceptableReady(); }

bool SystemTunnel::waitTunReady(std::chrono::milliseconds timeout) { return lifecycle().waitTunReady(timeout); }

std::optional<vexa::Error> SystemTunnel::engineFailure() {
  if (!parts_) return std::nullopt;
  return parts_->lifecycle.engineFailure();
}

void SystemTunnel::teardownTUNEngine() {
  // Nothing was ever started when the parts were never assembled.
  if (parts_) parts_->lifecycle.teardownTUNEngine();
}

void SystemTunnel::cleanForeignDefaultRoutes() { tunnel::cleanForeignDefaultRoutes(network().context()); }

vexa::Status SystemTunnel::applyWindowsSplitRoutes() { return tunnel::applyWindowsSplitRoutes(network().context()); }

vexa::Status SystemTunnel::removeWindowsSplitRoutes() {
  if (!parts_) return vexa::Status::Ok();
  return tunnel::removeWindowsSplitRoutes(parts_->network.context());
}

std::string SystemTunnel::deviceName() { return parts_ ? parts_->lifecycle.engineKey().device : std::string(); }

}  // namespace helper::tunnel
