#pragma once
// A packet device: the source and sink of the tunnel's IP packets. Implementations:
// the Wintun adapter on Windows (wintun_device_win.cpp), a Linux TUN device
// (tun_device_linux.cpp), and a wrapper that injects loss and reordering for tests.
//
// Threading: Start() and Write() are called on the stack thread. Packets are delivered
// on the stack thread too, in batches: `on_packet` for each, then `on_batch_end` once,
// which is where the stack flushes ACKs and data.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/error.h"

namespace asio {
class io_context;
}

namespace vexatun {

struct DeviceCallbacks {
  std::function<void(std::span<const uint8_t> packet)> on_packet;
  std::function<void()> on_batch_end;
  std::function<void(const vexa::Error&)> on_error;  // the device stopped delivering
};

class PacketDevice {
 public:
  virtual ~PacketDevice() = default;
  virtual const std::string& name() const = 0;
  // Begins delivering packets on `io`'s thread.
  virtual void Start(asio::io_context& io, DeviceCallbacks callbacks) = 0;
  // Sends one packet to the operating system; a full device drops it.
  virtual void Write(std::span<const uint8_t> packet) = 0;
  // Stops delivering; safe to call twice. Destruction releases the device.
  virtual void Stop() = 0;
};

struct DeviceOptions {
  std::string name;
  uint32_t mtu = 1500;
};

// Creates the platform's device (Wintun on Windows, TUN on Linux).
vexa::Result<std::unique_ptr<PacketDevice>> OpenPlatformDevice(const DeviceOptions& options);

}  // namespace vexatun
