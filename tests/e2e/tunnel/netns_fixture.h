#pragma once
// A network namespace of the test's own: created with a unique name, entered by the
// test's thread (so netlink sockets, TUN devices and the `ip` commands the test runs all
// live in it), left and deleted at the end even when the test failed. Skips with a
// reason where namespaces are unavailable.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace vexa::helper::tunnel::testing {

// Runs a shell command inside the current namespace; returns its exit status.
inline int Sh(const std::string& command) {
  int rc = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A TUN device held open by the test: it has carrier while the object lives and
// disappears when it is destroyed.
class HeldTun {
 public:
  explicit HeldTun(const std::string& name) {
    fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd_, TUNSETIFF, &ifr) < 0) Close();
  }
  ~HeldTun() { Close(); }
  HeldTun(const HeldTun&) = delete;
  HeldTun& operator=(const HeldTun&) = delete;
  bool Ok() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespace tests need root";
    if (Sh("command -v ip") != 0) GTEST_SKIP() << "iproute2 (ip) is not installed";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is not available";
    static std::atomic<int> counter{0};
    name_ = "vexa-tn-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    original_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original_ < 0 || Sh("ip netns add " + name_) != 0)
      GTEST_SKIP() << "network namespaces are unavailable here (ip netns add failed)";
    created_ = true;
    int ns = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ns, 0) << "open namespace " << name_;
    int rc = ::setns(ns, CLONE_NEWNET);
    ::close(ns);
    ASSERT_EQ(rc, 0) << "enter namespace " << name_ << ": " << std::strerror(errno);
    entered_ = true;
    ASSERT_EQ(Sh("ip link set lo up"), 0);
  }

  void TearDown() override {
    if (entered_) {
      EXPECT_EQ(::setns(original_, CLONE_NEWNET), 0) << "leave namespace";
    }
    if (original_ >= 0) ::close(original_);
    if (created_) Sh("ip netns del " + name_);
  }

  // A veth pair "<a>"/"<b>", both up, <a> with 10.99.0.2/24 and a default route via
  // 10.99.0.1 (on-link on that subnet, held by no interface): the namespace's physical
  // network. Taking <b> down takes <a>'s carrier away.
  void AddPhysicalNetwork(const std::string& a = "eth0", const std::string& b = "eth0-peer") {
    ASSERT_EQ(Sh("ip link add " + a + " type veth peer name " + b), 0);
    ASSERT_EQ(Sh("ip addr add 10.99.0.2/24 dev " + a), 0);
    ASSERT_EQ(Sh("ip link set " + a + " up"), 0);
    ASSERT_EQ(Sh("ip link set " + b + " up"), 0);
    ASSERT_EQ(Sh("ip route add default via 10.99.0.1 dev " + a + " metric 100"), 0);
  }

  std::string name_;

 private:
  int original_ = -1;
  bool created_ = false;
  bool entered_ = false;
};

}  // namespace vexa::helper::tunnel::testing
