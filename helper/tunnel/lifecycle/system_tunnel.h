#pragma once
// The tunnel of this system as the supervisor drives it: the engine lifecycle over this
// system's tunnel driver (Wintun on Windows, TUN devices on Linux), the engine library,
// and the service's tunnel networking (TunnelNetwork: addresses, adapter configuration,
// routes, profile clean-up, interface state) that serves as the lifecycle's host.
//
// One object per service process, used on the supervisor's thread. Its parts are
// assembled on first use, so a service that never enters tunnel mode opens no adapter,
// loads no driver and starts no engine.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "helper/time/clock.h"
#include "helper/tunnel/lifecycle/engine_lifecycle.h"
#include "helper/tunnel/decisions/net_interfaces.h"
#include "helper/tunnel/lifecycle/tunnel_network.h"
#include "helper/tunnel/lifecycle/tunnel_session.h"

namespace vexa::helper::tunnel {

class SystemTunnel final : public TunnelSession {
 public:
  explicit SystemTunnel(Clock& clock = SystemClock());
  // With bindings of the caller's making (the namespace tests wrap the system's own).
  SystemTunnel(Clock& clock, std::function<SystemBindings()> make_bindings);
  ~SystemTunnel() override;
  SystemTunnel(const SystemTunnel&) = delete;
  SystemTunnel& operator=(const SystemTunnel&) = delete;

  bool physicalNetworkAvailable() override;
  vexa::Status setupTUNEngine(uint16_t proxy_port, const OneShot& stop) override;
  bool tunAcceptableReady() override;
  bool waitTunReady(std::chrono::milliseconds timeout, const OneShot& stop) override;
  std::optional<vexa::Error> EngineFailure() override;
  void teardownTUNEngine() override;
  void cleanForeignDefaultRoutes() override;
  vexa::Status applyWindowsSplitRoutes() override;
  vexa::Status removeWindowsSplitRoutes() override;
  // The device name of the current configuration ("" before the first attempt).
  std::string DeviceName() override;
  bool SyncTunnelDns(bool wanted) override;

  // The parts (assembled on first use).
  EngineLifecycle& Lifecycle();
  TunnelNetwork& Network();

 private:
  struct Parts;
  Parts& parts();
  // Applies what of the DNS guard is missing, once the routes are in: the adapter's DNS
  // servers (a failure is logged at most every 30 s while it repeats) and the block of
  // other name lookups (a failure is a warning, said once per session: the filtering
  // engine may not run). Both are tried again at every tick while the routes are in.
  void ApplyTunnelDns();
  // Hands the engine the physical network's resolvers and interface when they changed
  // (another network after a resume, Ethernet to Wi-Fi).
  void RefreshLocalDns();
  void RemoveTunnelDns();

  Clock& clock_;
  std::function<SystemBindings()> make_bindings_;
  std::unique_ptr<Parts> parts_;
  bool engine_up_ = false;   // setupTUNEngine succeeded, no teardown since
  bool engine_dns_ = false;  // DNS was wanted when the running engine started
  // The supervisor's decision at its last tick (SyncTunnelDns); the network's engine
  // settings follow it.
  bool dns_wanted_ = true;
  // applyWindowsSplitRoutes succeeded, no removal since. Set while the supervisor's lock
  // is released, as the routes go in.
  std::atomic<bool> routes_in_{false};
  bool block_warned_ = false;  // the block's failure was said in this session
  std::optional<Clock::time_point> last_servers_failure_log_;
  TunnelNetwork::LocalDns local_dns_;  // what the running engine was given
};

// What the system drivers share: an adapter's LUID comes from the interface listing.
class ListedAdapterDriver : public TunDriver {
 public:
  explicit ListedAdapterDriver(NetInterfaces& interfaces) : interfaces_(interfaces) {}
  std::optional<uint64_t> AdapterLuid(const std::string& name) override { return interfaces_.TunnelAdapterLuid(name); }

 protected:
  NetInterfaces& interfaces_;
};

// The tunnel driver of this system (Wintun, or Linux TUN devices).
std::unique_ptr<TunDriver> MakeSystemTunDriver(NetInterfaces& interfaces);

}  // namespace vexa::helper::tunnel
