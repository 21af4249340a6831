#pragma once
// The supervisor with everything it drives, assembled from one platform's pieces: the
// process table, the profiles' proxy store, the network isolation functions and the
// tunnel. The service builds one per process (supervisor.cpp); the Linux namespace tests
// build their own with the Linux-real pieces and their tunnel.
#include <functional>
#include <memory>
#include <optional>

#include "helper/time/clock.h"
#include "helper/supervision/loopback_exemption.h"
#include "helper/supervision/port_ownership.h"
#include "helper/supervision/proxy_registry.h"
#include "helper/supervision/supervisor_loop.h"
#include "helper/supervision/system_proxy.h"

namespace vexa::helper::supervision {

// The tunnel of this build: the system's tunnel where the build has the engine,
// otherwise the stand-in below (tunnel_session_factory.cpp).
std::unique_ptr<TunnelSession> MakeTunnelSession();

// A build without a tunnel: the engine set-up fails with "tunnel mode is not available in
// this build" (logged once), so tunnel mode keeps only the system proxy.
std::unique_ptr<TunnelSession> MakeNoTunnelSession();

struct SupervisorPlatform {
  std::unique_ptr<ProcessTable> processes;
  std::unique_ptr<ProxyRegistry> registry;
  std::unique_ptr<NetworkIsolation> isolation;  // null where there is none
  std::unique_ptr<ExemptionRecord> exemptions;  // with `isolation`
  std::unique_ptr<TunnelSession> tunnel;
  OwnershipPolicy policy;
  // Test builds only: answers "is the port the product's?" in place of the process
  // table (Wine reports no owning processes). Empty in shipped builds.
  std::function<bool(const runtime_files::DataDirReading&)> ownership_answer;
};

class SupervisorStack {
 public:
  explicit SupervisorStack(SupervisorPlatform platform);
  SupervisorStack(const SupervisorStack&) = delete;
  SupervisorStack& operator=(const SupervisorStack&) = delete;

  Supervisor& supervisor() { return supervisor_; }
  SystemProxy& Proxy() { return proxy_; }
  ProxyRegistry& Registry() { return *platform_.registry; }

 private:
  // The port question as the loop and the proxy worker ask it.
  class Ownership final : public PortWatch {
   public:
    Ownership(PortOwnership& real, std::function<bool(const runtime_files::DataDirReading&)> answer)
        : real_(real), answer_(std::move(answer)) {}
    bool socks5PortOwnedByProduct(const runtime_files::DataDirReading& tick) override {
      return answer_ ? answer_(tick) : real_.socks5PortOwnedByProduct(tick);
    }
    void clearForeignSocks5Listeners(const runtime_files::DataDirReading& tick) override {
      real_.clearForeignSocks5Listeners(tick);
    }

   private:
    PortOwnership& real_;
    std::function<bool(const runtime_files::DataDirReading&)> answer_;
  };

  SupervisorPlatform platform_;
  SteadyClock clock_;
  PortOwnership ownership_;
  Ownership port_;
  SystemProxy proxy_;
  Supervisor supervisor_;
};

}  // namespace vexa::helper::supervision
