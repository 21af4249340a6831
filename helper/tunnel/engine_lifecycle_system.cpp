/*
 * Builds the engine lifecycle's three seams on the real system and wires them to one
 * EngineLifecycle. LibraryEngine turns each EngineKey into the engine library's configuration and
 * reports a stop the lifecycle did not ask for. SystemHost passes address choice, interface
 * configuration and lookup, environment, clock, sleep and logging on to the service's tunnel
 * networking and the build configuration. SystemEngineLifecycle creates the network first, because
 * the driver, the engine and the host all keep references into it, and creates the lifecycle last,
 * over the three seams.
 */
#include "helper/tunnel/engine_lifecycle_system.h"

#include <thread>

#include "engine/engine.h"
#include "engine/log.h"
#include "helper/buildconfig/buildconfig.h"
#include "helper/log.h"
#include "helper/tunnel/adapter_config.h"
#include "helper/tunnel/tun_addresses.h"

namespace helper::tunnel {
namespace {

// The engine library behind the lifecycle's engine seam. Its lines go to the service's
// log (they carry the engine's own tag).
class LibraryEngine final : public TunEngine {
 public:
  explicit LibraryEngine(NetInterfaces& interfaces) : interfaces_(interfaces) {
    // The hook is installed for the engine library as a whole. The destructor stops the engine
    // before clearing it, so lines written while stopping still reach the service log.
    vexatun::SetLogHook([](vexatun::LogLevel, std::string_view line) { helper::LogLine(line); });
  }
  ~LibraryEngine() override {
    engine_.Stop();
    vexatun::SetLogHook({});
  }
  void Insert(const EngineKey& key) override {
    vexatun::EngineConfig c;
    // The key carries the lifecycle's device name, and the engine is given the name the interface
    // listing maps it to on the system.
    c.device = interfaces_.SystemName(key.device);
    c.proxy = key.proxy;
    c.mtu = key.mtu;
    c.post_up = key.postUp;
    // The lifecycle hands over a normalised level; anything else would be its fault.
    c.log_level = vexatun::LogLevelNamed(key.logLevel).value_or(vexatun::LogLevel::kInfo);
    c.tcp_send_buffer = key.tcpSendBufferSize;
    c.tcp_receive_buffer = key.tcpReceiveBufferSize;
    c.tcp_moderate_receive_buffer = key.tcpModerateReceiveBuffer;
    engine_.Insert(c);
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
    // A failure is reported only between Start and Stop, and only once the engine no longer runs.
    // If the engine recorded no error, a generic "engine not running" error is returned instead.
    if (!started_ || engine_.Running()) return std::nullopt;
    return engine_.LastError().value_or(vexa::Error{"engine not running"});
  }

 private:
  NetInterfaces& interfaces_;
  vexatun::Engine engine_;
  bool started_ = false;  // Start was called and Stop has not been since
};

class SystemHost final : public TunHost {
 public:
  SystemHost(TunnelNetwork& net, std::function<std::string()> listenAddr)
      : net_(net), listenAddr_(std::move(listenAddr)) {}
  void CleanNetworkProfiles() override { net_.cleanNetworkProfiles(); }
  std::pair<std::string, std::string> PickTUNAddresses() override {
    // pickTUNAddresses writes its choice into the network context, and the pair is read back from
    // there with IPv4 first.
    pickTUNAddresses(net_.context());
    return {net_.context().tunIPv4, net_.context().tunIPv6};
  }
  // With no callback given, the address is read from the build configuration on every call.
  std::string ListenAddr() override { return listenAddr_ ? listenAddr_() : buildconfig::ListenAddr(); }
  std::string WindowsTunDeviceName() override { return buildconfig::WindowsTunDeviceName; }
  vexa::Status ConfigureTUNInterface(const std::string& name, const std::string& ipv4, const std::string& mask,
                                     const std::string& ipv6, uint32_t mtu) override {
    return winConfigureTUNInterface(net_.interfaces(), name, ipv4, mask, ipv6, mtu);
  }
  std::optional<InterfaceState> LookupInterface(const std::string& name) override {
    // The lookup goes by the system name of `name`. Only the up flag and the bare IP of each
    // address are carried into the returned state.
    auto iface = net_.interfaces().LookupByName(net_.interfaces().SystemName(name));
    if (!iface) return std::nullopt;
    InterfaceState s;
    s.up = iface->up;
    for (const auto& a : iface->addresses) s.addresses.push_back(a.ip);
    return s;
  }
  std::string Getenv(const std::string& name) override {
    const char* v = std::getenv(name.c_str());
    // An unset variable yields "", the same as a variable set to an empty value.
    return v ? v : "";
  }
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  void Sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
  void Log(const std::string& line) override { helper::Logf("%s%s", helper::kTunnelTag, line.c_str()); }

 private:
  TunnelNetwork& net_;
  std::function<std::string()> listenAddr_;
};

}  // namespace

SystemEngineLifecycle::SystemEngineLifecycle(std::function<std::string()> listenAddr) {
  // The callback reads lifecycle_ through `this`. Until the last line of this constructor assigns
  // it, lifecycle_ is null, and deviceName answers "".
  network_ = std::make_unique<TunnelNetwork>([this] { return deviceName(); });
  driver_ = MakeSystemTunDriver(network_->interfaces());
  engine_ = std::make_unique<LibraryEngine>(network_->interfaces());
  host_ = std::make_unique<SystemHost>(*network_, std::move(listenAddr));
  lifecycle_ = std::make_unique<EngineLifecycle>(*driver_, *engine_, *host_);
}

SystemEngineLifecycle::~SystemEngineLifecycle() = default;

std::string SystemEngineLifecycle::deviceName() const {
  // The null check covers calls made by the network while construction is still under way.
  return lifecycle_ ? lifecycle_->engineKey().device : std::string();
}

}  // namespace helper::tunnel
