// The lifecycle's driver seam on Linux: TUN devices stand in for Wintun adapters. A
// device that already exists is refused the way Wintun refuses a second adapter of one
// name, so a leftover device makes the next attempt use the next name.
#include <net/if.h>

#include "engine/link/packet_device.h"
#include "helper/tunnel/lifecycle/system_tunnel.h"

namespace vexa::helper::tunnel {
namespace {

class TunDeviceAdapter final : public TunAdapter {
 public:
  explicit TunDeviceAdapter(std::unique_ptr<vexa::engine::PacketDevice> device) : device_(std::move(device)) {}
  // The open TUN descriptor is the session; nothing more to start.
  vexa::Status StartAndEndSession(uint32_t) override { return {}; }

 private:
  std::unique_ptr<vexa::engine::PacketDevice> device_;  // closing it removes the device
};

class LinuxTunDriver final : public ListedAdapterDriver {
 public:
  using ListedAdapterDriver::ListedAdapterDriver;
  vexa::Result<std::unique_ptr<TunAdapter>> CreateAdapter(const std::string& name) override {
    std::string sys = interfaces_.SystemName(name);
    if (if_nametoindex(sys.c_str()) != 0) return vexa::Error{"device " + sys + " already exists", 183};
    auto device = vexa::engine::OpenPlatformDevice({sys, 1500});
    if (!device) return device.error();
    return std::unique_ptr<TunAdapter>(new TunDeviceAdapter(std::move(*device)));
  }
};

}  // namespace

std::unique_ptr<TunDriver> MakeSystemTunDriver(NetInterfaces& interfaces) {
  return std::make_unique<LinuxTunDriver>(interfaces);
}

}  // namespace vexa::helper::tunnel
