#pragma once
// The engine lifecycle wired to this system: the tunnel driver (Wintun on Windows, TUN
// devices on Linux), the engine library, and the service's tunnel networking (addresses,
// adapter configuration, profile clean-up, interface state) with its log. One object per
// service process, used on the supervisor's thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "helper/tunnel/engine_lifecycle.h"
#include "helper/tunnel/net_interfaces.h"
#include "helper/tunnel/tunnel_network.h"

namespace helper::tunnel {

class SystemEngineLifecycle {
 public:
  // `listenAddr` gives the core's proxy address at each engine set-up; empty: read it
  // from the data directory then.
  explicit SystemEngineLifecycle(std::function<std::string()> listenAddr = {});
  ~SystemEngineLifecycle();
  SystemEngineLifecycle(const SystemEngineLifecycle&) = delete;
  SystemEngineLifecycle& operator=(const SystemEngineLifecycle&) = delete;

  EngineLifecycle& lifecycle() { return *lifecycle_; }
  TunnelNetwork& network() { return *network_; }
  // The device name of the current configuration ("" before the first attempt).
  std::string deviceName() const;

 private:
  std::unique_ptr<TunnelNetwork> network_;
  std::unique_ptr<TunDriver> driver_;
  std::unique_ptr<TunEngine> engine_;
  std::unique_ptr<TunHost> host_;
  std::unique_ptr<EngineLifecycle> lifecycle_;
};

// What the system drivers share: an adapter's LUID comes from the interface listing.
class ListedAdapterDriver : public TunDriver {
 public:
  explicit ListedAdapterDriver(NetInterfaces& interfaces) : interfaces_(interfaces) {}
  std::optional<uint64_t> AdapterLuid(const std::string& name) override {
    return interfaces_.TunnelAdapterLuid(name);
  }

 protected:
  NetInterfaces& interfaces_;
};

// The tunnel driver of this system (Wintun, or Linux TUN devices).
std::unique_ptr<TunDriver> MakeSystemTunDriver(NetInterfaces& interfaces);

}  // namespace helper::tunnel
