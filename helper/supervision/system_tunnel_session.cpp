/*
 * Adapts the system engine lifecycle to the supervisor's TunnelSession seam. The lifecycle is
 * built by the first call that goes through system() or net(), which includes the network test and
 * the route calls. engineFailure, teardownTUNEngine, removeWindowsSplitRoutes and deviceName check
 * system_ first, so they never build it just to answer. The lifecycle reads its listen address
 * through a callback that returns listenAddr_.
 */
#include "helper/supervision/system_tunnel_session.h"

#include "helper/tunnel/default_routes.h"
#include "helper/tunnel/engine_lifecycle_system.h"
#include "helper/tunnel/foreign_routes.h"

namespace helper::supervision {
namespace {

class SystemTunnelSession final : public TunnelSession {
 public:
  bool physicalNetworkAvailable() override { return tunnel::physicalNetworkAvailable(net()); }

  vexa::Status setupTUNEngine(const std::string& listenAddr) override {
    // Stored before system() runs, so the lifecycle's address callback returns this set-up's
    // address.
    listenAddr_ = listenAddr;
    // The lifecycle logs every attempt and the final failure itself.
    if (system().lifecycle().setupTUNEngine()) return vexa::Status::Ok();
    return vexa::Error{"failed to create TUN"};
  }
  bool tunAcceptableReady() override { return system().lifecycle().tunAcceptableReady(); }
  bool waitTunReady(std::chrono::milliseconds timeout) override {
    return system().lifecycle().waitTunReady(timeout);
  }
  std::optional<vexa::Error> engineFailure() override {
    if (!system_) return std::nullopt;
    return system_->lifecycle().engineFailure();
  }
  void teardownTUNEngine() override {
    // Nothing was ever started when the lifecycle was never assembled.
    if (system_) system_->lifecycle().teardownTUNEngine();
  }
  void cleanForeignDefaultRoutes() override { tunnel::cleanForeignDefaultRoutes(net()); }
  vexa::Status applyWindowsSplitRoutes() override { return tunnel::applyWindowsSplitRoutes(net()); }
  vexa::Status removeWindowsSplitRoutes() override {
    // Applying routes goes through net(), which builds the lifecycle; without one, no routes were
    // applied here and none are removed.
    if (!system_) return vexa::Status::Ok();
    return tunnel::removeWindowsSplitRoutes(net());
  }
  std::string deviceName() override { return system_ ? system_->deviceName() : std::string(); }

 private:
  tunnel::SystemEngineLifecycle& system() {
    if (!system_) system_ = std::make_unique<tunnel::SystemEngineLifecycle>([this] { return listenAddr_; });
    return *system_;
  }
  tunnel::TunnelContext& net() { return system().network().context(); }

  std::string listenAddr_;  // the address of the set-up under way (supervisor's thread)
  std::unique_ptr<tunnel::SystemEngineLifecycle> system_;
};

}  // namespace

std::unique_ptr<TunnelSession> MakeSystemTunnelSession() { return std::make_unique<SystemTunnelSession>(); }

}  // namespace helper::supervision
