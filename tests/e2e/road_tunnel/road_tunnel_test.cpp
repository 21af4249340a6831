// The road of a connection in tunnel mode, for real: the service's supervisor loop with
// the Linux process table and the real tunnel session runs inside a network namespace of
// the test's own. The namespace has a "physical" veth (carrier up, default route) whose
// peer sits in a second namespace holding an HTTP server, and a foreign tunnel wg0 with
// a default route of its own. The development SOCKS5 server, installed as the product's
// host executable, serves the core's port; its upstream is bound to the physical address
// and a source rule sends that address out of the veth, so nothing loops through the
// tunnel. Root only; skipped with a reason where namespaces or TUN are unavailable.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helper/buildconfig/buildconfig.h"
#include "helper/runtime_files/data_dir_accessors.h"
#include "helper/logging/log.h"
#include "helper/supervision/memory_proxy_registry.h"
#include "helper/supervision/process_table_linux.h"
#include "helper/supervision/supervisor_stack.h"
#include "tests/e2e/tunnel/netns_fixture.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using helper::supervision::SupervisorStack;

// Physical side: 10.99.0.2 here, 10.99.0.1 in the server namespace. The HTTP server
// listens on 10.88.0.1 there, reachable only through a default route.
constexpr const char* kServerIp = "10.88.0.1";
constexpr uint16_t kServerPort = 8080;
constexpr size_t kBodySize = 4 << 20;

using tunnel_test::HeldTun;  // the foreign tunnel, held open so it has carrier
using tunnel_test::Sh;

std::string Out(const std::string& command) {
  std::string text;
  if (FILE* p = ::popen((command + " 2>&1").c_str(), "r")) {
    char buffer[512];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, p)) text.append(buffer, n);
    ::pclose(p);
  }
  return text;
}

void Step(const std::string& what) { std::cout << "[road] " << what << std::endl; }

// Waits for a state of the system that the loop produces; polls because the kernel's
// tables have no change notification we can await here.
bool Eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A child process, killed and reaped when the object goes.
class Child {
 public:
  Child() = default;
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts `argv` in a session of its own with stdout on a pipe; returns its first line.
  std::string Start(const std::vector<std::string>& argv) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      return "";
    }
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    return line;
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

std::string Body() {
  std::string body(kBodySize, '\0');
  std::mt19937 random(20261216);
  for (auto& b : body) b = static_cast<char>(random());
  return body;
}

// Serves `body` over HTTP/1.0 on a listening socket until stopped; records the peers.
class HttpServer {
 public:
  HttpServer(int listener, std::string body) : listener_(listener), body_(std::move(body)) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~HttpServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::vector<std::string> peers() {
    std::lock_guard lock(mu_);
    return peers_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd < 0) continue;
      char ip[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
      {
        std::lock_guard lock(mu_);
        peers_.push_back(ip);
      }
      std::string request;
      char buffer[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n" + body_;
      size_t sent = 0;
      while (sent < reply.size()) {
        ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(fd);
    }
  }

  int listener_;
  std::string body_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> peers_;
  std::thread thread_;
};

// GET / from the server; the body, or "" on failure.
std::string Download() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  timeval timeout{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kServerPort);
  ::inet_pton(AF_INET, kServerIp, &to.sin_addr);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    const std::string request = std::string("GET / HTTP/1.0\r\nHost: ") + kServerIp + "\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::vector<char> buffer(1 << 16);
    for (;;) {
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      reply.append(buffer.data(), static_cast<size_t>(n));
    }
  }
  ::close(fd);
  const size_t head = reply.find("\r\n\r\n");
  if (reply.rfind("HTTP/1.0 200", 0) != 0 || head == std::string::npos) return "";
  return reply.substr(head + 4);
}

class RoadTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the tunnel road needs root (network namespaces, TUN devices)";
    if (Sh("command -v ip") != 0) GTEST_SKIP() << "iproute2 (ip) is not installed";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is not available";
    static std::atomic<int> counter{0};
    const std::string id = std::to_string(::getpid()) + "-" + std::to_string(counter++);
    client_ = "vexa-road-c-" + id;
    server_ = "vexa-road-s-" + id;
    original_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original_ < 0 || Sh("ip netns add " + client_) != 0)
      GTEST_SKIP() << "network namespaces are unavailable here (ip netns add failed)";
    clientMade_ = true;
    ASSERT_EQ(Sh("ip netns add " + server_), 0);
    serverMade_ = true;

    // The server side: the veth's far end, and the server's address behind it.
    const std::string s = "ip netns exec " + server_ + " ";
    ASSERT_EQ(Sh("ip link add eth0 netns " + client_ + " type veth peer name eth0-up netns " + server_), 0);
    ASSERT_EQ(Sh(s + "ip link set lo up"), 0);
    ASSERT_EQ(Sh(s + "ip addr add 10.99.0.1/24 dev eth0-up"), 0);
    ASSERT_EQ(Sh(s + "ip addr add " + kServerIp + "/32 dev lo"), 0);
    ASSERT_EQ(Sh(s + "ip link set eth0-up up"), 0);
    int listener = ListenInServerNamespace();
    ASSERT_GE(listener, 0) << "listen on the server side";
    http_ = std::make_unique<HttpServer>(listener, body_);

    // Everything below runs in the client namespace, this thread and the ones it starts.
    ASSERT_TRUE(Enter(client_));
    entered_ = true;
    ASSERT_EQ(Sh("ip link set lo up"), 0);
    ASSERT_EQ(Sh("ip addr add 10.99.0.2/24 dev eth0"), 0);
    ASSERT_EQ(Sh("ip link set eth0 up"), 0);
    ASSERT_EQ(Sh("ip route add default via 10.99.0.1 dev eth0 metric 100"), 0);
    // The proxy's upstream leaves from the physical address and takes the physical way.
    ASSERT_EQ(Sh("ip rule add from 10.99.0.2 lookup 100 pref 100"), 0);
    ASSERT_EQ(Sh("ip route add default via 10.99.0.1 dev eth0 table 100"), 0);
    // The foreign tunnel with its own, preferred default route.
    wg0_ = std::make_unique<HeldTun>("wg0");
    ASSERT_TRUE(wg0_->ok());
    ASSERT_EQ(Sh("ip link set wg0 up"), 0);
    ASSERT_EQ(Sh("ip addr add 10.77.0.2/24 dev wg0"), 0);
    ASSERT_EQ(Sh("ip route add default via 10.77.0.1 dev wg0 metric 50"), 0);
    Step("namespaces " + client_ + " / " + server_ + ": eth0 10.99.0.2 (default via 10.99.0.1), wg0 default via 10.77.0.1");

    // The data directory, and the product's host executable in the install folder.
    temp_ = fs::temp_directory_path() / ("vexa-road-" + id);
    fs::create_directories(temp_ / "app");
    ::setenv("ProgramData", temp_.c_str(), 1);
    fs::create_directories(buildconfig::DataDir());
    std::ofstream(fs::path(buildconfig::DataDir()) / "isTunMode").put('1');
    productPath_ = (temp_ / "app" / buildconfig::ProductSlug).string();
    fs::copy_file(VEXA_DEV_SOCKS5_PATH, productPath_);

    sink_ = helper::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      log_.emplace_back(line);
      std::cout << "  log: " << line << std::endl;
    });
  }

  void TearDown() override {
    if (stack_) stack_->supervisor().StopProxySupervisor();
    stack_.reset();
    core_.Stop();
    if (clientMade_) helper::SetLogSink(sink_);
    wg0_.reset();
    if (entered_) EXPECT_EQ(::setns(original_, CLONE_NEWNET), 0) << "leave namespace";
    http_.reset();
    if (original_ >= 0) ::close(original_);
    if (clientMade_) Sh("ip netns del " + client_);
    if (serverMade_) Sh("ip netns del " + server_);
    if (!temp_.empty()) {
      std::error_code ignored;
      fs::remove_all(temp_, ignored);
    }
  }

  bool Enter(const std::string& ns) {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int rc = ::setns(fd, CLONE_NEWNET);
    ::close(fd);
    return rc == 0;
  }

  // A socket keeps the namespace it was made in: make the listener there, come back.
  int ListenInServerNamespace() {
    if (!Enter(server_)) return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kServerPort);
    ::inet_pton(AF_INET, kServerIp, &at.sin_addr);
    bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(fd, 16) == 0;
    ::setns(original_, CLONE_NEWNET);
    if (!ok && fd >= 0) ::close(fd);
    return ok ? fd : -1;
  }

  // The core: the development SOCKS5 server as the product, on a port the kernel picks.
  void StartCore() {
    const std::string line = core_.Start({productPath_, "--listen", "127.0.0.1:0", "--bind-out", "10.99.0.2"});
    ASSERT_EQ(line.rfind("listening ", 0), 0u) << "dev_socks5 said: " << line;
    port_ = line.substr(std::strlen("listening "));
    std::ofstream(fs::path(buildconfig::DataDir()) / "port") << port_;
    Step("core listening on 127.0.0.1:" + port_ + " as " + productPath_ + " (pid " + std::to_string(core_.pid()) + ")");
  }

  void StartSupervisor() {
    helper::supervision::SupervisorPlatform platform;
    platform.processes = std::make_unique<helper::supervision::LinuxProcessTable>();
    auto registry = std::make_unique<helper::supervision::MemoryProxyRegistry>();
    registry->putProfile(helper::supervision::MemoryProxyRegistry::kCurrentUser, {});
    platform.registry = std::move(registry);
    platform.tunnel = helper::supervision::MakeTunnelSession();
    platform.policy = {buildconfig::ProductSlug, productPath_, ""};
    stack_ = std::make_unique<SupervisorStack>(std::move(platform));
    stack_->supervisor().StartProxySupervisor();
    Step("supervisor loop started");
  }

  bool Logged(const std::string& part) {
    std::lock_guard lock(logMu_);
    for (const auto& line : log_)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

  static bool VexaRoutesPresent() {
    return Out("ip -4 route show default").find("dev Vexa") != std::string::npos &&
           Out("ip -6 route show default").find("dev Vexa") != std::string::npos;
  }
  static bool NothingOfOursLeft() {
    return Sh("ip link show Vexa") != 0 && Out("ip -4 route show").find("Vexa") == std::string::npos &&
           Out("ip -6 route show").find("Vexa") == std::string::npos;
  }

  // Road steps 5 and 6 up to the routes through the device.
  void AwaitSessionUp() {
    ASSERT_TRUE(Eventually([] { return VexaRoutesPresent(); }))
        << "routes:\n" << Out("ip -4 route show") << Out("ip -6 route show") << Out("ip addr show");
    Step("0.0.0.0/0 and ::/0 installed through Vexa:\n" + Out("ip -4 route show default") +
         Out("ip -6 route show default"));
  }

  std::string client_, server_;
  std::string body_ = Body();
  std::unique_ptr<HttpServer> http_;
  std::unique_ptr<HeldTun> wg0_;
  fs::path temp_;
  std::string productPath_;
  std::string port_;
  Child core_;
  std::unique_ptr<SupervisorStack> stack_;
  helper::LogSink sink_;
  std::mutex logMu_;
  std::vector<std::string> log_;

 private:
  int original_ = -1;
  bool clientMade_ = false, serverMade_ = false, entered_ = false;
};

TEST_F(RoadTunnelTest, ConnectionTakesTheTunnelWhileTheCoreServesAndNothingStaysAfter) {
  StartCore();
  StartSupervisor();
  AwaitSessionUp();

  // The port was owned, addresses picked, the device created, probed and configured.
  EXPECT_TRUE(Logged("TUN engine started on Vexa (v4=172.31."));
  const std::string device = Out("ip addr show dev Vexa");
  EXPECT_NE(device.find("inet 172.31."), std::string::npos) << device;
  EXPECT_NE(device.find("mtu 9000"), std::string::npos) << device;
  // The foreign default route went, with its line.
  EXPECT_EQ(Out("ip -4 route show default").find("wg0"), std::string::npos);
  EXPECT_TRUE(Logged("removed foreign default route 0.0.0.0/0 via 10.77.0.1 (dev wg0"));
  // The server is reached through the device now.
  const std::string route = Out(std::string("ip route get ") + kServerIp);
  EXPECT_NE(route.find("dev Vexa"), std::string::npos) << route;

  const auto started = std::chrono::steady_clock::now();
  const std::string got = Download();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(got.size(), body_.size());
  EXPECT_TRUE(got == body_) << "the body arrived altered";
  const auto peers = http_->peers();
  ASSERT_FALSE(peers.empty());
  // The server saw the proxy's upstream, from the physical address.
  EXPECT_EQ(peers.back(), "10.99.0.2");
  char figures[160];
  std::snprintf(figures, sizeof figures, "HTTP download of %zu bytes through Vexa and the core: byte-exact, %.3f s, %.1f MiB/s",
                got.size(), seconds, got.size() / seconds / (1 << 20));
  Step(figures);

  // The core's port goes away: at the next tick the routes go, the engine stops.
  core_.Stop();
  Step("core stopped");
  ASSERT_TRUE(Eventually([] { return NothingOfOursLeft(); }))
      << Out("ip link show") << Out("ip -4 route show") << Out("ip -6 route show");
  EXPECT_TRUE(Eventually([this] { return Logged("TUN engine stopped"); }));
  EXPECT_FALSE(stack_->supervisor().state().engineActive);
  EXPECT_FALSE(stack_->supervisor().state().routesActive);
  Step("routes removed, engine stopped, no Vexa device or route left:\n" + Out("ip route show"));
}

TEST_F(RoadTunnelTest, PhysicalLinkLossTakesTheSessionDownAndItsReturnBringsItBack) {
  StartCore();
  StartSupervisor();
  AwaitSessionUp();

  const std::string farEnd = "ip netns exec " + server_ + " ip link set eth0-up ";
  ASSERT_EQ(Sh(farEnd + "down"), 0);
  Step("physical link down (carrier lost)");
  ASSERT_TRUE(Eventually([] { return NothingOfOursLeft(); }))
      << Out("ip link show") << Out("ip -4 route show");
  Step("session down: no Vexa device or route");

  ASSERT_EQ(Sh(farEnd + "up"), 0);
  Step("physical link up");
  AwaitSessionUp();
  EXPECT_EQ(Download().size(), body_.size());
}

TEST_F(RoadTunnelTest, DeviceDeletedUnderARunningSessionIsNoticedAndTheTunnelComesBack) {
  StartCore();
  StartSupervisor();
  AwaitSessionUp();
  ASSERT_EQ(Download().size(), body_.size());
  const unsigned before = ::if_nametoindex("Vexa");
  ASSERT_NE(before, 0u);

  ASSERT_EQ(Sh("ip link del Vexa"), 0);
  const auto deleted = std::chrono::steady_clock::now();
  Step("device Vexa deleted under the running session (was ifindex " + std::to_string(before) + ")");

  // The loop notices at its next tick, takes the session down and sets up a new one.
  ASSERT_TRUE(Eventually([this] { return Logged("engine stopped: tun "); })) << "the loss was never noticed";
  ASSERT_TRUE(Eventually([this] { return Logged("TUN engine stopped"); }));
  AwaitSessionUp();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - deleted).count();
  const unsigned after = ::if_nametoindex("Vexa");
  EXPECT_NE(after, 0u);
  EXPECT_NE(after, before) << "routes through a new device, not the old one";
  EXPECT_TRUE(stack_->supervisor().state().engineActive);
  EXPECT_TRUE(stack_->supervisor().state().routesActive);
  char figures[96];
  std::snprintf(figures, sizeof figures, "device, engine and routes back after %.2f s", seconds);
  Step(figures);

  const std::string got = Download();
  ASSERT_EQ(got.size(), body_.size());
  EXPECT_TRUE(got == body_) << "the body arrived altered";
  Step("download through the new device: byte-exact");
}

}  // namespace
