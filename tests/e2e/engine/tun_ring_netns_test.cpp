// The io_uring batches of the Linux TUN device against the kernel, in a network
// namespace of the test's own, with far fewer buffers and send slots than packets:
// arriving packets come through in order while the read runs out of buffers and is
// armed again; leaving packets queued in one turn beyond the slots all reach the kernel;
// and once stopped on its thread, nothing keeps the device, so its name is free again.
// net/if.h (through Asio) before the kernel's linux/if.h, which then stands back.
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "engine/link/tun_ring_linux.h"
#include "tests/e2e/tunnel/netns_fixture.h"

namespace {

using vexa::helper::tunnel::testing::Sh;

constexpr char kDevice[] = "vxring0";
constexpr uint16_t kPort = 4242;

int OpenTun(const char* name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t HeaderChecksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

// An IPv4 UDP datagram from 10.99.0.2:5000 to 10.99.0.1:kPort carrying `index` (UDP
// checksum 0: none, which IPv4 allows).
std::vector<uint8_t> Datagram(uint32_t index) {
  std::vector<uint8_t> p(28 + 4 + 100, 0);
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = 17;
  const uint8_t src[4] = {10, 99, 0, 2}, dst[4] = {10, 99, 0, 1};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  uint16_t sum = HeaderChecksum(p.data(), 20);
  p[10] = uint8_t(sum >> 8);
  p[11] = uint8_t(sum);
  p[20] = 5000 >> 8;
  p[21] = 5000 & 0xff;
  p[22] = kPort >> 8;
  p[23] = kPort & 0xff;
  p[24] = uint8_t((p.size() - 20) >> 8);
  p[25] = uint8_t(p.size() - 20);
  std::memcpy(&p[28], &index, 4);
  return p;
}

// A UDP socket at 10.99.0.1:kPort, where the datagrams above arrive; -1 on failure.
// Room for a few hundred of them, which wait there until the test reads them.
int BoundReceiver() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(kPort);
  inet_pton(AF_INET, "10.99.0.1", &at.sin_addr);
  int room = 4 << 20;
  if (::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// The indexes of the datagrams waiting at `s`, in arrival order, until none comes for
// `quiet_ms`; closes `s`.
std::vector<uint32_t> ReceivedIndexes(int s, int quiet_ms) {
  std::vector<uint32_t> got;
  pollfd p{s, POLLIN, 0};
  while (::poll(&p, 1, quiet_ms) > 0) {
    uint8_t buf[256];
    ssize_t n = ::recv(s, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 4) break;
    uint32_t index;
    std::memcpy(&index, buf, 4);
    got.push_back(index);
  }
  ::close(s);
  return got;
}

class TunRingNetns : public vexa::helper::tunnel::testing::NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fd_ = OpenTun(kDevice);
    ASSERT_GE(fd_, 0) << "create " << kDevice;
    ASSERT_EQ(Sh(std::string("ip addr add 10.99.0.1/24 dev ") + kDevice), 0);
    ASSERT_EQ(Sh(std::string("ip link set ") + kDevice + " up"), 0);
    auto ring = vexa::engine::TunRing::Create(fd_, {1600, 4, 4});
    if (!ring) GTEST_SKIP() << "no io_uring batches in this kernel: " << ring.error().message;
    ring_ = std::move(*ring);
    // Only the test's datagrams: the kernel sends its own IPv6 packets on a new link.
    callbacks_.on_packet = [this](std::span<const uint8_t> p, bool) {
      if (p.size() >= 28 && p[0] == 0x45 && p[9] == 17) arrived_.emplace_back(p.begin(), p.end());
    };
    callbacks_.on_batch_end = [this] { ++batches_; };
    callbacks_.on_error = [this](const vexa::Error& e) { ADD_FAILURE() << "device error: " << e.message; };
    ASSERT_TRUE(ring_->Start(io_, &callbacks_));
  }

  void TearDown() override {
    if (ring_) ring_->Stop();
    ring_.reset();
    if (fd_ >= 0) ::close(fd_);
    NetnsTest::TearDown();
  }

  // Runs the ring's event loop until `done` holds or two seconds pass.
  template <class Done>
  void RunUntil(Done done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io_.restart();
      io_.run_for(std::chrono::milliseconds(10));
    }
  }

  void RunFor(std::chrono::milliseconds time) {
    io_.restart();
    io_.run_for(time);
  }

  int fd_ = -1;
  asio::io_context io_;
  std::unique_ptr<vexa::engine::TunRing> ring_;
  vexa::engine::DeviceCallbacks callbacks_;
  std::vector<std::vector<uint8_t>> arrived_;
  int batches_ = 0;
};

TEST_F(TunRingNetns, DeliversABurstInOrderThroughFewBuffers) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, "10.99.0.2", &to.sin_addr);
  constexpr uint32_t kCount = 64;  // sixteen times the buffers
  for (uint32_t i = 0; i < kCount; ++i)
    ASSERT_EQ(::sendto(s, &i, sizeof i, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), ssize_t(sizeof i));
  ::close(s);
  RunUntil([&] { return arrived_.size() >= kCount; });
  ASSERT_EQ(arrived_.size(), kCount);
  for (uint32_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(arrived_[i].size(), 20u + 8 + 4) << "packet " << i;
    uint32_t got;
    std::memcpy(&got, &arrived_[i][28], 4);
    EXPECT_EQ(got, i) << "packet " << i << " out of order";
  }
  EXPECT_GE(batches_, 1);
}

TEST_F(TunRingNetns, SendsMorePacketsInOneTurnThanItHasSlots) {
  int s = BoundReceiver();
  ASSERT_GE(s, 0);
  constexpr uint32_t kCount = 40;  // ten times the slots
  // One turn of the loop, as a proxy read that produces a window of segments.
  asio::post(io_, [&] {
    for (uint32_t i = 0; i < kCount; ++i) {
      auto packet = Datagram(i);
      std::span<uint8_t> room = ring_->Allocate(packet.size());
      ASSERT_EQ(room.size(), packet.size()) << "no room for packet " << i;
      std::memcpy(room.data(), packet.data(), packet.size());
      ring_->Send(room);
    }
  });
  RunFor(std::chrono::milliseconds(200));  // the posted submission runs
  std::vector<uint32_t> got = ReceivedIndexes(s, 500);
  ASSERT_EQ(got.size(), kCount);
  for (uint32_t i = 0; i < kCount; ++i) EXPECT_EQ(got[i], i);
  EXPECT_EQ(ring_->full_drops(), 0u);
  EXPECT_EQ(ring_->write_errors(), 0u);
}

// The stack answers inside its packet callback, and each answer makes the kernel send
// the next packet: with more buffers than slots, packets arrive while the batch is
// being delivered (every fifth answer submits, and the read runs then).
TEST_F(TunRingNetns, PacketsArrivingWhileABatchIsDeliveredComeThroughInOrder) {
  ring_->Stop();
  ring_.reset();
  auto ring = vexa::engine::TunRing::Create(fd_, {1600, 4, 16});
  ASSERT_TRUE(ring) << ring.error().message;
  ring_ = std::move(*ring);
  int in = BoundReceiver();
  int out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, "10.99.0.2", &to.sin_addr);
  auto emit = [&](uint32_t i) {
    return ::sendto(out, &i, sizeof i, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == ssize_t(sizeof i);
  };
  constexpr uint32_t kCount = 300;
  uint32_t answered = 0;
  callbacks_.on_packet = [&](std::span<const uint8_t> p, bool) {
    if (p.size() < 32 || p[0] != 0x45 || p[9] != 17) return;
    uint32_t index;
    std::memcpy(&index, &p[28], 4);
    // Several ahead, so that a few are always in flight.
    if (index + 8 < kCount) {
      EXPECT_TRUE(emit(index + 8));
    }
    auto answer = Datagram(index);
    std::span<uint8_t> room = ring_->Allocate(answer.size());
    ASSERT_FALSE(room.empty()) << "no room for the answer to " << index;
    std::memcpy(room.data(), answer.data(), answer.size());
    ring_->Send(room);
    ++answered;
  };
  ASSERT_TRUE(ring_->Start(io_, &callbacks_));
  for (uint32_t i = 0; i < 8; ++i) ASSERT_TRUE(emit(i));
  RunUntil([&] { return answered >= kCount; });
  RunFor(std::chrono::milliseconds(50));
  std::vector<uint32_t> got = ReceivedIndexes(in, 200);
  ::close(out);
  EXPECT_EQ(answered, kCount);
  ASSERT_EQ(got.size(), kCount);
  for (uint32_t i = 0; i < kCount; ++i) EXPECT_EQ(got[i], i);
}

TEST_F(TunRingNetns, StoppedOnItsThreadTheDeviceNameIsFreeAtOnce) {
  RunFor(std::chrono::milliseconds(100));  // the read is armed and waiting
  ring_->Stop();
  ring_.reset();
  ::close(fd_);
  fd_ = OpenTun(kDevice);
  EXPECT_GE(fd_, 0) << "the old device still exists: " << std::strerror(errno);
}

}  // namespace
