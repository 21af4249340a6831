// The Linux TUN device: the real equivalent of the Wintun adapter used by the tests and
// benchmarks here. The device exists while the engine holds it open; closing it removes it.
#include <asio.hpp>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "engine/packet_device.h"

namespace vexatun {
namespace {

vexa::Error Errno(const std::string& what) {
  int e = errno;
  return vexa::Error{what + ": " + std::strerror(e), uint32_t(e)};
}

class TunDevice final : public PacketDevice {
 public:
  TunDevice(int fd, std::string name, uint32_t mtu) : fd_(fd), name_(std::move(name)), mtu_(mtu) {}
  ~TunDevice() override {
    Stop();
    if (stream_) stream_->release();
    stream_.reset();
    if (fd_ >= 0) ::close(fd_);
  }

  const std::string& name() const override { return name_; }

  void Start(asio::io_context& io, DeviceCallbacks callbacks) override {
    callbacks_ = std::move(callbacks);
    stream_.emplace(io, fd_);
    buffer_.resize(std::max<size_t>(mtu_, 1500) + 64);
    running_ = true;
    Arm();
  }

  void Write(std::span<const uint8_t> packet) override {
    // The TUN queue never blocks for long; a full queue (EAGAIN) drops like a full ring.
    if (::write(fd_, packet.data(), packet.size()) < 0 && errno != EAGAIN && errno != ENOBUFS) {
      ++write_errors_;
    }
  }

  void Stop() override {
    running_ = false;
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
        callbacks_.on_packet({buffer_.data(), size_t(n)});
      }
      if (callbacks_.on_batch_end) callbacks_.on_batch_end();
      if (running_) Arm();
    });
  }

  int fd_;
  std::string name_;
  uint32_t mtu_;
  std::optional<asio::posix::stream_descriptor> stream_;
  std::vector<uint8_t> buffer_;
  DeviceCallbacks callbacks_;
  bool running_ = false;
  uint64_t write_errors_ = 0;
};

}  // namespace

vexa::Result<std::unique_ptr<PacketDevice>> OpenPlatformDevice(const DeviceOptions& options) {
  if (options.name.empty() || options.name.size() >= IFNAMSIZ)
    return vexa::Error{"create tun \"" + options.name + "\": invalid interface name"};
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Errno("open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, options.name.data(), options.name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    auto err = Errno("create tun \"" + options.name + "\"");
    ::close(fd);
    return err;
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
  return std::unique_ptr<PacketDevice>(new TunDevice(fd, options.name, options.mtu));
}

}  // namespace vexatun
