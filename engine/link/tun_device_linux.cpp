// The Linux TUN device: the real equivalent of the Wintun adapter used by the tests and
// benchmarks here. The device exists while the engine holds it open; closing it removes it.
//
// With offloads (the default) every packet crossing the descriptor carries a virtio-net
// header: the kernel hands us TCP super-packets of up to 64 KiB with checksums it vouches
// for, and takes super-packets from us that it cuts into segments itself, with checksums
// it completes only where they are needed. That turns dozens of system calls and
// checksum passes per 64 KiB into one of each direction. Packets are written with
// writev straight from the connection's send queue.
//
// Without offloads every packet is one segment, as over Wintun; the device then moves
// packets in batches through io_uring where the kernel allows (tun_ring_linux.h), and
// leaving packets are built in place in its send slots.
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "engine/base/log.h"
#include "engine/link/packet_device.h"
#include "engine/link/tun_ring_linux.h"

namespace vexa::engine {
namespace {

vexa::Error Errno(const std::string& what) {
  int e = errno;
  return vexa::Error{what + ": " + std::strerror(e), uint32_t(e)};
}

// The virtio-net packet header as TUN devices with IFF_VNET_HDR frame packets (native
// byte order on a little-endian host). The C header of the kernel does not compile as
// C++, so the layout of the virtio specification is written out here.
struct virtio_net_hdr {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;
  uint16_t gso_size;
  uint16_t csum_start;
  uint16_t csum_offset;
};
static_assert(sizeof(virtio_net_hdr) == 10);
constexpr uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
constexpr uint8_t VIRTIO_NET_HDR_F_DATA_VALID = 2;
constexpr uint8_t VIRTIO_NET_HDR_GSO_TCPV4 = 1;
constexpr uint8_t VIRTIO_NET_HDR_GSO_TCPV6 = 4;

// The largest packet with offloads: an IP length field's worth.
constexpr size_t kMaxSuperPacket = 65535;

class TunDevice final : public PacketDevice {
 public:
  TunDevice(int fd, std::string name, uint32_t mtu, bool vnet, std::unique_ptr<TunRing> ring)
      : fd_(fd), name_(std::move(name)), mtu_(mtu), vnet_(vnet), ring_(std::move(ring)) {}
  ~TunDevice() override {
    Stop();
    ring_.reset();  // before the descriptor it reads
    if (stream_) stream_->release();
    stream_.reset();
    if (fd_ >= 0) ::close(fd_);
  }

  const std::string& name() const override { return name_; }

  DeviceOffload offload() const override {
    if (!vnet_) return {};
    return {true, uint32_t(kMaxSuperPacket)};
  }

  void Start(asio::io_context& io, DeviceCallbacks callbacks) override {
    callbacks_ = std::move(callbacks);
    if (ring_) {
      vexa::Status started = ring_->Start(io, &callbacks_);
      if (!started && callbacks_.on_error) callbacks_.on_error(started.error());
      return;
    }
    stream_.emplace(io, fd_);
    buffer_.resize((vnet_ ? kMaxSuperPacket : std::max<size_t>(mtu_, 1500)) + sizeof(virtio_net_hdr) + 64);
    running_ = true;
    Arm();
  }

  bool sends_in_place() const override { return ring_ != nullptr; }
  std::span<uint8_t> AllocateInPlace(size_t size) override {
    return ring_ ? ring_->Allocate(size) : std::span<uint8_t>();
  }
  void SendInPlace(std::span<uint8_t> packet) override {
    if (ring_) ring_->Send(packet);
  }

  void Send(const OutPacket& packet) override {
    if (ring_) return SendByCopyInPlace(packet);
    constexpr size_t kMaxIov = 48;
    iovec iov[kMaxIov];
    size_t n = 0;
    virtio_net_hdr hdr{};
    if (vnet_) {
      if (packet.partial_checksum && packet.head.size() >= 20) {
        bool v6 = (packet.head[0] >> 4) == 6;
        size_t ip_len = v6 ? 40 : size_t(packet.head[0] & 0x0f) * 4;
        uint8_t proto = v6 ? packet.head[6] : packet.head[9];
        hdr.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
        hdr.csum_start = uint16_t(ip_len);
        hdr.csum_offset = proto == 17 ? 6 : 16;
        if (packet.segment_size) {
          hdr.gso_type = v6 ? VIRTIO_NET_HDR_GSO_TCPV6 : VIRTIO_NET_HDR_GSO_TCPV4;
          hdr.gso_size = packet.segment_size;
          hdr.hdr_len = uint16_t(packet.head.size());
        }
      }
      iov[n++] = {&hdr, sizeof hdr};
    }
    iov[n++] = {const_cast<uint8_t*>(packet.head.data()), packet.head.size()};
    for (const auto& piece : packet.body) {
      if (n == kMaxIov) return;  // never happens: connections send fewer pieces
      iov[n++] = {const_cast<uint8_t*>(piece.data()), piece.size()};
    }
    // The TUN queue never blocks for long; a full queue (EAGAIN) drops like a full ring.
    if (::writev(fd_, iov, int(n)) < 0) {
      if (errno == EAGAIN || errno == ENOBUFS)
        ++full_drops_;
      else
        ++write_errors_;
    }
  }

  uint64_t send_drops() const override {
    uint64_t n = full_drops_ + write_errors_;
    if (ring_) n += ring_->full_drops() + ring_->write_errors();
    return n;
  }

  void Stop() override {
    running_ = false;
    if (ring_) ring_->Stop();
    if (stream_) {
      asio::error_code ignored;
      stream_->cancel(ignored);
    }
  }

 private:
  void Arm() {
    stream_->async_wait(asio::posix::stream_descriptor::wait_read, [this](const asio::error_code& ec) {
      if (!running_ || ec == asio::error::operation_aborted) return;
      if (ec) {
        if (callbacks_.on_error) callbacks_.on_error(vexa::Error{"tun wait: " + ec.message()});
        return;
      }
      // Drain a bounded batch so the flush at the batch end covers many packets.
      for (int i = 0; i < 256 && running_; ++i) {
        ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n < 0) {
          if (errno == EAGAIN || errno == EINTR) break;
          if (callbacks_.on_error) callbacks_.on_error(Errno("tun read"));
          return;
        }
        if (n == 0) break;
        if (!vnet_) {
          callbacks_.on_packet({buffer_.data(), size_t(n)}, false);
          continue;
        }
        if (size_t(n) < sizeof(virtio_net_hdr)) continue;
        virtio_net_hdr hdr;
        std::memcpy(&hdr, buffer_.data(), sizeof hdr);
        // The kernel's own packets: a partial checksum is one it will not compute for a
        // local receiver either, a valid one it has checked.
        bool trusted = hdr.flags & (VIRTIO_NET_HDR_F_NEEDS_CSUM | VIRTIO_NET_HDR_F_DATA_VALID);
        callbacks_.on_packet({buffer_.data() + sizeof hdr, size_t(n) - sizeof hdr}, trusted);
      }
      if (callbacks_.on_batch_end) callbacks_.on_batch_end();
      if (running_) Arm();
    });
  }

  int fd_;
  std::string name_;
  uint32_t mtu_;
  bool vnet_;
  std::optional<asio::posix::stream_descriptor> stream_;
  std::vector<uint8_t> buffer_;
  DeviceCallbacks callbacks_;
  bool running_ = false;
  uint64_t write_errors_ = 0;
  uint64_t full_drops_ = 0;
  std::unique_ptr<TunRing> ring_;  // batched I/O without offloads, where the kernel has it
};

}  // namespace

vexa::Result<std::unique_ptr<PacketDevice>> OpenPlatformDevice(const DeviceOptions& options) {
  if (options.name.empty() || options.name.size() >= IFNAMSIZ)
    return vexa::Error{"create tun \"" + options.name + "\": invalid interface name"};
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Errno("open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (options.offload ? IFF_VNET_HDR : 0);
  std::memcpy(ifr.ifr_name, options.name.data(), options.name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    auto err = Errno("create tun \"" + options.name + "\"");
    ::close(fd);
    return err;
  }
  bool vnet = false;
  if (options.offload) {
    int hdr_size = sizeof(virtio_net_hdr);
    unsigned offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    vnet = ::ioctl(fd, TUNSETVNETHDRSZ, &hdr_size) == 0 && ::ioctl(fd, TUNSETOFFLOAD, offloads) == 0;
    if (!vnet) {
      // Without the offloads the header still frames every packet: start over plainly.
      ::close(fd);
      return OpenPlatformDevice({options.name, options.mtu, false, options.batched_io});
    }
  }
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    auto err = Errno("socket");
    ::close(fd);
    return err;
  }
  ifreq req{};
  std::memcpy(req.ifr_name, ifr.ifr_name, IFNAMSIZ);
  req.ifr_mtu = int(options.mtu);
  vexa::Status status;
  if (::ioctl(sock, SIOCSIFMTU, &req) < 0) status = Errno("set mtu on \"" + options.name + "\"");
  // A short transmit queue drops bursts before the engine reads them, which costs the
  // sender a loss recovery each time; give the device room for a full window of packets.
  if (status) {
    req.ifr_qlen = 8192;
    if (::ioctl(sock, SIOCSIFTXQLEN, &req) < 0) status = Errno("set queue length on \"" + options.name + "\"");
  }
  if (status && ::ioctl(sock, SIOCGIFFLAGS, &req) == 0) {
    req.ifr_flags |= IFF_UP;
    if (::ioctl(sock, SIOCSIFFLAGS, &req) < 0) status = Errno("bring up \"" + options.name + "\"");
  }
  ::close(sock);
  if (!status) {
    ::close(fd);
    return status.error();
  }
  std::unique_ptr<TunRing> ring;
  if (!vnet && options.batched_io) {
    auto made = TunRing::Create(fd, {std::max<size_t>(options.mtu, 1500) + 64});
    if (made) {
      ring = std::move(*made);
    } else {
      Log(LogLevel::kInfo, "%s: one system call per packet (%s)", options.name.c_str(), made.error().message.c_str());
    }
  }
  return std::unique_ptr<PacketDevice>(new TunDevice(fd, options.name, options.mtu, vnet, std::move(ring)));
}

}  // namespace vexa::engine
