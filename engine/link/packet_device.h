#pragma once
// A packet device: the source and sink of the tunnel's IP packets. Implementations:
// the Wintun adapter on Windows (wintun_device_win.cpp), a Linux TUN device
// (tun_device_linux.cpp), and a wrapper that injects loss and reordering for tests.
//
// Threading: Start() and Send() are called on the stack thread. Packets are delivered
// on the stack thread too, in batches: `on_packet` for each, then `on_batch_end` once,
// which is where the stack flushes ACKs and data.
//
// Offloads: a device may take TCP super-packets that it cuts into segments itself and
// transport checksums that it completes itself (Linux TUN with virtio-net headers); the
// stack then sends up to 64 KiB per packet and never sums payload bytes. Devices without
// them (Wintun) get one segment per packet with full checksums.
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/error.h"

namespace asio {
class io_context;
}

namespace vexa::engine {

struct DeviceCallbacks {
  // `checksum_trusted`: the device vouches for the transport checksum (see IpPacket).
  std::function<void(std::span<const uint8_t> packet, bool checksum_trusted)> on_packet;
  std::function<void()> on_batch_end;
  std::function<void(const vexa::Error&)> on_error;  // the device stopped delivering
  // A congested device (see PacketDevice::congested) has handed everything it held to
  // the system: the stack may send again.
  std::function<void()> on_drained;
};

// One packet towards the operating system: its IP and transport headers, then its
// payload in pieces, so data waiting in a connection's queue is never copied to build it.
struct OutPacket {
  std::span<const uint8_t> head;
  std::span<const std::span<const uint8_t>> body;
  // Only when the device offers the offloads (DeviceOffload):
  uint16_t segment_size = 0;      // > 0: a TCP super-packet, to be cut into segments of this size
  bool partial_checksum = false;  // the transport checksum holds the pseudo-header sum only

  size_t size() const {
    size_t n = head.size();
    for (const auto& piece : body) n += piece.size();
    return n;
  }
};

struct DeviceOffload {
  bool partial_checksum = false;  // completes transport checksums
  uint32_t max_packet = 0;        // > 0: takes TCP super-packets up to this IP length
};

class PacketDevice {
 public:
  virtual ~PacketDevice() = default;
  virtual const std::string& name() const = 0;
  virtual DeviceOffload offload() const { return {}; }
  // Begins delivering packets on `io`'s thread.
  virtual void Start(asio::io_context& io, DeviceCallbacks callbacks) = 0;
  // Sends one packet to the operating system; a full device drops it.
  virtual void Send(const OutPacket& packet) = 0;
  void Write(std::span<const uint8_t> packet) { Send(OutPacket{packet, {}}); }
  // Devices whose outgoing packets live in shared memory (Wintun's send ring) also take
  // packets built in place, which saves copying them once more: AllocateInPlace gives
  // room for one packet of `size` bytes (empty when the device is full: the packet is
  // dropped, as Send drops it) and SendInPlace hands that room, written, to the system.
  // Room is allocated and sent one packet at a time.
  virtual bool sends_in_place() const { return false; }
  virtual std::span<uint8_t> AllocateInPlace(size_t size) {
    (void)size;
    return {};
  }
  virtual void SendInPlace(std::span<uint8_t> packet) { (void)packet; }
  // Whether the device holds packets the system has no room for yet (Wintun's send ring
  // full): the stack then holds back what it would send until on_drained.
  virtual bool congested() const { return false; }
  // Packets the device dropped because it had no room for them.
  virtual uint64_t send_drops() const { return 0; }
  // Send for such devices: the packet is copied into room of its own and sent in place.
  void SendByCopyInPlace(const OutPacket& packet) {
    std::span<uint8_t> room = AllocateInPlace(packet.size());
    if (room.empty()) return;  // full: dropped
    uint8_t* at = room.data();
    std::memcpy(at, packet.head.data(), packet.head.size());
    at += packet.head.size();
    for (const auto& piece : packet.body) {
      std::memcpy(at, piece.data(), piece.size());
      at += piece.size();
    }
    SendInPlace(room);
  }
  // Stops delivering; safe to call twice. Destruction releases the device.
  virtual void Stop() = 0;
};

struct DeviceOptions {
  std::string name;
  uint32_t mtu = 1500;
  bool offload = true;  // use the offloads where the platform has them
  // Without offloads, move packets in batches where the platform can (Linux: io_uring)
  // instead of one system call per packet.
  bool batched_io = true;
};

// Creates the platform's device (Wintun on Windows, TUN on Linux).
vexa::Result<std::unique_ptr<PacketDevice>> OpenPlatformDevice(const DeviceOptions& options);

}  // namespace vexa::engine
