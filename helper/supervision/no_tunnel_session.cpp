/*
 * Supplies the TunnelSession for builds without tunnel mode. Starting the engine and applying
 * split routes fail with the same error. The readiness checks always answer no. Teardown, route
 * cleanup and route removal succeed without doing anything.
 */
#include <atomic>

#include "helper/logging/log.h"
#include "helper/supervision/supervisor_stack.h"

namespace vexa::helper::supervision {
namespace {

class NoTunnelSession final : public TunnelSession {
 public:
  bool physicalNetworkAvailable() override { return true; }
  vexa::Status setupTUNEngine(uint16_t, const OneShot&) override {
    // Only the first attempt logs, even across threads, yet every attempt returns the error.
    if (!logged_.exchange(true))
      Logf("%stunnel mode is not available in this build; keeping the system proxy only", kTunnelTag);
    return vexa::Error{"tunnel mode is not available in this build"};
  }
  bool tunAcceptableReady() override { return false; }
  bool waitTunReady(std::chrono::milliseconds, const OneShot&) override { return false; }
  // No engine ever runs, so there is never an engine failure to report.
  std::optional<vexa::Error> EngineFailure() override { return std::nullopt; }
  void teardownTUNEngine() override {}
  void cleanForeignDefaultRoutes() override {}
  vexa::Status applyWindowsSplitRoutes() override { return vexa::Error{"tunnel mode is not available in this build"}; }
  vexa::Status removeWindowsSplitRoutes() override { return vexa::Status::Ok(); }
  std::string DeviceName() override { return "none"; }

 private:
  std::atomic<bool> logged_{false};
};

}  // namespace

std::unique_ptr<TunnelSession> MakeNoTunnelSession() { return std::make_unique<NoTunnelSession>(); }

}  // namespace vexa::helper::supervision
