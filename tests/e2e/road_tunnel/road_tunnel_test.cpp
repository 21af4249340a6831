// The road of a connection in tunnel mode, for real: the service's supervisor loop with
// the Linux process table and the real tunnel session runs inside a network namespace of
// the test's own. The namespace has a "physical" veth (carrier up, default route) whose
// peer sits in a second namespace holding an HTTP server, and a foreign tunnel wg0 with
// a default route of its own. The development SOCKS5 server, installed as the product's
// host executable, serves the core's port; its upstream is bound to the physical address
// and a source rule sends that address out of the veth, so nothing loops through the
// tunnel. Root only; skipped with a reason where namespaces or TUN are unavailable.
//
// DNS: the client's resolver is an on-link resolver of its LAN (10.99.0.1, in the server
// namespace, named by the client namespace's resolv.conf); the upstream resolver of the
// tunnel's DNS handling (this program's build setting) is 10.88.0.53:5454 behind the
// server namespace's default route. The upstream listens off the ports the tunnel
// blocks (53, and the name multicast ports 5353, 5355 and 137) because the core stand-in
// sends its relayed datagrams from the client namespace itself, where the block holds;
// a real core carries them to its node first.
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
#include <sstream>
#include <optional>
#include <array>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nftables/libnftables.h>

#include "helper/buildconfig/buildconfig.h"
#include "helper/runtime_files/data_dir_accessors.h"
#include "helper/logging/log.h"
#include "helper/supervision/memory_proxy_registry.h"
#include "helper/supervision/process_table_linux.h"
#include "engine/dns/message.h"
#include "helper/supervision/supervisor_stack.h"
#include "helper/tunnel/decisions/tunnel_dns.h"
#include "helper/tunnel/lifecycle/system_tunnel.h"
#include "helper/tunnel/netlink/linux_net.h"
#include "tests/e2e/tunnel/netns_fixture.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace buildconfig = vexa::helper::buildconfig;
namespace runtime_files = vexa::helper::runtime_files;
using vexa::helper::supervision::SupervisorStack;

// Physical side: 10.99.0.2 here, 10.99.0.1 in the server namespace. The HTTP server
// listens on 10.88.0.1 there, reachable only through a default route.
constexpr const char* kServerIp = "10.88.0.1";
constexpr uint16_t kServerPort = 8080;
constexpr size_t kBodySize = 4 << 20;

using vexa::helper::tunnel::testing::HeldTun;  // the foreign tunnel, held open so it has carrier
using vexa::helper::tunnel::testing::Sh;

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

// GET / from the server (at `ip`, named `host` in the request); the body, or "" on failure.
std::string Download(const std::string& ip = kServerIp, const std::string& host = kServerIp) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  timeval timeout{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kServerPort);
  ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    const std::string request = "GET / HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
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

namespace dns = vexa::engine::dns;

constexpr const char* kOnLinkResolver = "10.99.0.1";
constexpr const char* kUpstreamResolver = "10.88.0.53";
constexpr uint16_t kUpstreamPort = 5454;  // TunDnsUpstream of this program's settings
constexpr const char* kHostName = "download.test";

// A resolver on a UDP socket made elsewhere: records every question (name, type, sender)
// and answers A with `a`, MX with "10 mail.<name>", PTR with "host.lan".
class FakeResolver {
 public:
  struct Question {
    std::string name;
    uint16_t type;
    std::string from;
  };
  FakeResolver(int socket, std::array<uint8_t, 4> a) : socket_(socket), a_(a) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeResolver() {
    stop_ = true;
    thread_.join();
    ::close(socket_);
  }
  std::vector<Question> questions() {
    std::lock_guard lock(mu_);
    return questions_;
  }
  bool Asked(const std::string& name, uint16_t type) {
    for (const auto& q : questions())
      if (q.name == name && q.type == type) return true;
    return false;
  }
  std::string Describe() {
    std::string text;
    for (const auto& q : questions()) text += q.name + "/" + std::to_string(q.type) + " from " + q.from + "; ";
    return text.empty() ? "(none)" : text;
  }

 private:
  void Serve() {
    std::vector<uint8_t> buffer(4096);
    while (!stop_) {
      pollfd p{socket_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      ssize_t n = ::recvfrom(socket_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len);
      if (n <= 0) continue;
      auto query = dns::ParseMessage(std::span<const uint8_t>(buffer.data(), size_t(n)));
      if (!query || query->questions.empty()) continue;
      char ip[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
      const dns::Question& q = query->questions.front();
      {
        std::lock_guard lock(mu_);
        questions_.push_back({q.name, q.type, ip});
      }
      dns::Message answer = dns::AnswerTo(*query, dns::kRcodeNoError);
      dns::Record record{q.name, q.type, dns::kClassIn, 30, {}};
      if (q.type == dns::kTypeA) {
        record.data.assign(a_.begin(), a_.end());
      } else if (q.type == dns::kTypeMx) {
        record.data = {0, 10};
        auto exchange = dns::EncodeName("mail." + q.name);
        if (exchange) record.data.insert(record.data.end(), exchange->begin(), exchange->end());
      } else if (q.type == dns::kTypePtr) {
        if (auto name = dns::EncodeName("host.lan")) record.data = *name;
      }
      if (!record.data.empty()) answer.answers.push_back(record);
      if (auto bytes = dns::WriteMessage(answer))
        ::sendto(socket_, bytes->data(), bytes->size(), 0, reinterpret_cast<sockaddr*>(&peer), len);
    }
  }

  int socket_;
  std::array<uint8_t, 4> a_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Question> questions_;
  std::thread thread_;
};

// One question over UDP from this thread's namespace; the answer, or nullopt after
// `wait` without one.
std::optional<dns::Message> Ask(const std::string& server, uint16_t port, const std::string& name, uint16_t type,
                                std::chrono::milliseconds wait = 5s) {
  static std::atomic<uint16_t> id{0x5100};
  dns::Message query;
  query.header.id = id++;
  query.header.flags = 0x0100;  // RD
  query.questions.push_back({name, type, dns::kClassIn});
  auto bytes = dns::WriteMessage(query);
  if (!bytes) return std::nullopt;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, server.c_str(), &to.sin_addr);
  ::sendto(fd, bytes->data(), bytes->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::optional<dns::Message> answer;
  std::vector<uint8_t> buffer(4096);
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, int(wait.count())) > 0) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n > 0) {
      auto parsed = dns::ParseMessage(std::span<const uint8_t>(buffer.data(), size_t(n)));
      if (parsed && parsed->header.id == query.header.id) answer = std::move(*parsed);
    }
  }
  ::close(fd);
  return answer;
}

// The first A record's address of an answer, "" when there is none.
std::string FirstA(const std::optional<dns::Message>& answer) {
  if (!answer) return "";
  for (const auto& r : answer->answers) {
    if (r.type != dns::kTypeA || r.data.size() != 4) continue;
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, r.data.data(), ip, sizeof ip);
    return ip;
  }
  return "";
}

bool InMappingRange(const std::string& ip) {
  in_addr a{};
  if (::inet_pton(AF_INET, ip.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) & 0xfffe0000u) == 0xc6120000u;  // 198.18.0.0/15
}

// Whether the tunnel's nftables table exists in this thread's namespace.
bool DnsBlockPresent() {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  const std::string command = std::string("list table inet ") + vexa::helper::tunnel::kDnsBlockTable;
  const bool present = nft_run_cmd_from_buffer(ctx, command.c_str()) == 0;
  nft_ctx_free(ctx);
  return present;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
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
    ASSERT_TRUE(wg0_->Ok());
    ASSERT_EQ(Sh("ip link set wg0 up"), 0);
    ASSERT_EQ(Sh("ip addr add 10.77.0.2/24 dev wg0"), 0);
    ASSERT_EQ(Sh("ip route add default via 10.77.0.1 dev wg0 metric 50"), 0);
    Step("namespaces " + client_ + " / " + server_ +
         ": eth0 10.99.0.2 (default via 10.99.0.1), wg0 default via 10.77.0.1");

    // The data directory, and the product's host executable in the install folder.
    temp_ = fs::temp_directory_path() / ("vexa-road-" + id);
    fs::create_directories(temp_ / "app");
    ::setenv("ProgramData", temp_.c_str(), 1);
    fs::create_directories(runtime_files::DataDir());
    std::ofstream(fs::path(runtime_files::DataDir()) / "isTunMode").put('1');
    productPath_ = (temp_ / "app" / buildconfig::ProductSlug).string();
    fs::copy_file(VEXA_DEV_SOCKS5_PATH, productPath_);

    sink_ = vexa::helper::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      log_.emplace_back(line);
      std::cout << "  log: " << line << std::endl;
    });
  }

  void TearDown() override {
    if (stack_) stack_->supervisor().StopProxySupervisor();
    stack_.reset();
    core_.Stop();
    if (clientMade_) vexa::helper::SetLogSink(sink_);
    wg0_.reset();
    if (entered_) {
      EXPECT_EQ(::setns(original_, CLONE_NEWNET), 0) << "leave namespace";
    }
    http_.reset();
    if (original_ >= 0) ::close(original_);
    resolvers_.clear();
    if (clientMade_) Sh("ip netns del " + client_);
    if (!client_.empty()) {
      std::error_code ignored;
      fs::remove_all(NamespaceEtc(), ignored);
      fs::remove(vexa::helper::tunnel::SavedResolverConfigPath(client_), ignored);
    }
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

  // A socket keeps the namespace it was made in: make it there, bound, and come back.
  int BoundInServerNamespace(int type, const std::string& ip, uint16_t port) {
    int back = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (back < 0) return -1;
    int fd = -1;
    if (Enter(server_)) {
      fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(port);
      ::inet_pton(AF_INET, ip.c_str(), &at.sin_addr);
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd);
        fd = -1;
      }
    }
    ::setns(back, CLONE_NEWNET);
    ::close(back);
    return fd;
  }
  int ListenInServerNamespace() {
    int fd = BoundInServerNamespace(SOCK_STREAM, kServerIp, kServerPort);
    if (fd >= 0 && ::listen(fd, 16) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // The core: the development SOCKS5 server as the product, on a port the kernel picks.
  void StartCore() {
    const std::string line =
        core_.Start({productPath_, "--listen", "127.0.0.1:0", "--bind-out", "10.99.0.2", "--record",
                     RequestLog().string(), "--host", std::string(kHostName) + "=" + kServerIp});
    ASSERT_EQ(line.rfind("listening ", 0), 0u) << "dev_socks5 said: " << line;
    port_ = line.substr(std::strlen("listening "));
    std::ofstream(fs::path(runtime_files::DataDir()) / "port") << port_;
    Step("core listening on 127.0.0.1:" + port_ + " as " + productPath_ + " (pid " + std::to_string(core_.pid()) + ")");
  }

  // The supervisor with the system's tunnel; `bindings`, when given, makes the tunnel's
  // bindings in place of the system's own (a test wraps them to refuse or count).
  void StartSupervisor(std::function<vexa::helper::tunnel::SystemBindings()> bindings = {}) {
    vexa::helper::supervision::SupervisorPlatform platform;
    platform.processes = std::make_unique<vexa::helper::supervision::LinuxProcessTable>();
    auto registry = std::make_unique<vexa::helper::supervision::MemoryProxyRegistry>();
    registry->PutProfile(vexa::helper::supervision::MemoryProxyRegistry::kCurrentUser, {});
    platform.registry = std::move(registry);
    platform.tunnel = bindings ? std::make_unique<vexa::helper::tunnel::SystemTunnel>(vexa::helper::SystemClock(),
                                                                                      std::move(bindings))
                               : vexa::helper::supervision::MakeTunnelSession();
    platform.policy = {buildconfig::ProductSlug, productPath_, ""};
    stack_ = std::make_unique<SupervisorStack>(std::move(platform));
    stack_->supervisor().StartProxySupervisor();
    Step("supervisor loop started");
  }

  // The client namespace's own configuration files (what `ip netns exec` shows in /etc).
  fs::path NamespaceEtc() const { return fs::path("/etc/netns") / client_; }
  fs::path ResolvConf() const { return NamespaceEtc() / "resolv.conf"; }
  fs::path RequestLog() const { return temp_ / "socks-requests.log"; }
  std::vector<std::string> Nameservers() const {
    return vexa::helper::tunnel::ResolvConfNameservers(ReadText(ResolvConf()));
  }

  // The client's on-link resolver, the upstream resolver, and the namespace's resolver
  // configuration naming the on-link one.
  void StartResolvers() {
    ASSERT_EQ(Sh("ip netns exec " + server_ + " ip addr add " + kUpstreamResolver + "/32 dev lo"), 0);
    int onLink = BoundInServerNamespace(SOCK_DGRAM, kOnLinkResolver, 53);
    int upstream = BoundInServerNamespace(SOCK_DGRAM, kUpstreamResolver, kUpstreamPort);
    ASSERT_GE(onLink, 0);
    ASSERT_GE(upstream, 0);
    resolvers_.push_back(std::make_unique<FakeResolver>(onLink, std::array<uint8_t, 4>{192, 168, 77, 7}));
    resolvers_.push_back(std::make_unique<FakeResolver>(upstream, std::array<uint8_t, 4>{10, 77, 0, 99}));
    fs::create_directories(NamespaceEtc());
    std::ofstream(ResolvConf()) << "nameserver " << kOnLinkResolver << "\n";
    Step("on-link resolver " + std::string(kOnLinkResolver) + ":53, upstream " + kUpstreamResolver + ":" +
         std::to_string(kUpstreamPort));
  }
  FakeResolver& onLink() { return *resolvers_.at(0); }
  FakeResolver& upstream() { return *resolvers_.at(1); }

  // A look-up as the client's programs make it: the C library's resolver in the client
  // namespace, with the namespace's resolv.conf.
  std::string SystemLookup(const std::string& name) {
    const std::string out = Out("ip netns exec " + client_ + " getent ahostsv4 " + name);
    return out.substr(0, out.find_first_of(" \t\n"));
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
  // The device the session's IPv4 default route goes through: "Vexa", or the next name
  // when the first was not ready in time (a loaded machine), as the service allows.
  static std::string SessionDevice() {
    const std::string routes = Out("ip -4 route show default");
    const size_t at = routes.find("dev Vexa");
    if (at == std::string::npos) return "";
    const size_t name = at + 4;
    return routes.substr(name, routes.find_first_of(" \t\n", name) - name);
  }
  static bool NothingOfOursLeft() {
    return Sh("ip link show Vexa") != 0 && Out("ip -4 route show").find("Vexa") == std::string::npos &&
           Out("ip -6 route show").find("Vexa") == std::string::npos;
  }

  // Road steps 5 and 6 up to the routes through the device.
  void AwaitSessionUp() {
    ASSERT_TRUE(Eventually([] { return VexaRoutesPresent(); }))
        << "routes:\n"
        << Out("ip -4 route show") << Out("ip -6 route show") << Out("ip addr show");
    Step("0.0.0.0/0 and ::/0 installed through Vexa:\n" + Out("ip -4 route show default") +
         Out("ip -6 route show default"));
  }

  std::string client_, server_;
  std::string body_ = Body();
  std::unique_ptr<HttpServer> http_;
  std::vector<std::unique_ptr<FakeResolver>> resolvers_;
  std::unique_ptr<HeldTun> wg0_;
  fs::path temp_;
  std::string productPath_;
  std::string port_;
  Child core_;
  std::unique_ptr<SupervisorStack> stack_;
  vexa::helper::LogSink sink_;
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
  std::snprintf(figures, sizeof figures,
                "HTTP download of %zu bytes through Vexa and the core: byte-exact, %.3f s, %.1f MiB/s", got.size(),
                seconds, got.size() / seconds / (1 << 20));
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
  ASSERT_TRUE(Eventually([] { return NothingOfOursLeft(); })) << Out("ip link show") << Out("ip -4 route show");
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
  ASSERT_TRUE(Eventually([] { return DnsBlockPresent(); })) << "no name-lookup block";
  ASSERT_EQ(Download().size(), body_.size());
  const std::string device = SessionDevice();
  const unsigned before = ::if_nametoindex(device.c_str());
  ASSERT_NE(before, 0u) << "no device behind the default route: " << Out("ip -4 route show default");

  ASSERT_EQ(Sh("ip link del " + device), 0);
  const auto deleted = std::chrono::steady_clock::now();
  Step("device " + device + " deleted under the running session (was ifindex " + std::to_string(before) + ")");

  // The loop notices at its next tick, takes the session down and sets up a new one.
  ASSERT_TRUE(Eventually([this] { return Logged("engine stopped: tun "); })) << "the loss was never noticed";
  ASSERT_TRUE(Eventually([this] { return Logged("TUN engine stopped"); }));
  AwaitSessionUp();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - deleted).count();
  const unsigned after = ::if_nametoindex(SessionDevice().c_str());
  EXPECT_NE(after, 0u);
  EXPECT_NE(after, before) << "routes through a new device, not the old one";
  EXPECT_TRUE(stack_->supervisor().state().engineActive);
  EXPECT_TRUE(stack_->supervisor().state().routesActive);
  // The new engine's DNS handling stands again (the old one's went at its teardown).
  EXPECT_TRUE(Eventually([] { return DnsBlockPresent(); }));
  EXPECT_TRUE(Logged("TUN DNS servers and name-lookup block removed"));
  char figures[96];
  std::snprintf(figures, sizeof figures, "device, engine and routes back after %.2f s", seconds);
  Step(figures);

  const std::string got = Download();
  ASSERT_EQ(got.size(), body_.size());
  EXPECT_TRUE(got == body_) << "the body arrived altered";
  Step("download through the new device: byte-exact");
}

TEST_F(RoadTunnelTest, LookupsTakeTheTunnelAndNoneReachesTheOnLinkResolver) {
  StartResolvers();
  StartCore();
  StartSupervisor();
  AwaitSessionUp();

  // The namespace's resolver is the tunnel's now, and port 53 is blocked elsewhere.
  ASSERT_TRUE(Eventually([] { return DnsBlockPresent(); })) << "no port-53 block";
  const std::vector<std::string> servers = Nameservers();
  ASSERT_FALSE(servers.empty()) << ReadText(ResolvConf());
  const std::string tunnelDns = servers.front();
  EXPECT_EQ(tunnelDns.rfind("172.31.", 0), 0u) << tunnelDns;
  EXPECT_TRUE(Logged("TUN DNS at " + tunnelDns));
  Step("resolv.conf of the client namespace:\n" + ReadText(ResolvConf()));

  // A lookup by name, as programs make it, answers from the mapping range...
  const std::string mapped = SystemLookup(kHostName);
  ASSERT_TRUE(InMappingRange(mapped)) << "getent answered \"" << mapped << "\"";
  Step(std::string(kHostName) + " -> " + mapped);
  // ...and a download by name arrives byte-exact, the proxy asked for the name.
  const auto started = std::chrono::steady_clock::now();
  const std::string got = Download(mapped, kHostName);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(got.size(), body_.size());
  EXPECT_TRUE(got == body_) << "the body arrived altered";
  char figures[160];
  std::snprintf(figures, sizeof figures,
                "HTTP download of %zu bytes by name through Vexa and the core: byte-exact, %.3f s", got.size(),
                seconds);
  Step(figures);
  EXPECT_NE(ReadText(RequestLog()).find(std::string("connect ") + kHostName + ":8080"), std::string::npos)
      << ReadText(RequestLog());
  // A question sent straight to the on-link resolver is blocked.
  EXPECT_FALSE(Ask(kOnLinkResolver, 53, "direct.test", dns::kTypeA, 1500ms)) << "port 53 leaked past the block";
  EXPECT_TRUE(onLink().questions().empty()) << "the on-link resolver was asked: " << onLink().Describe();

  // Names of the local network go to the on-link resolver, sent by the engine itself
  // through the physical interface.
  auto ptr = Ask(tunnelDns, 53, "7.77.168.192.in-addr.arpa", dns::kTypePtr);
  ASSERT_TRUE(ptr) << "no answer to the reverse lookup";
  EXPECT_EQ(ptr->answers.size(), 1u);
  EXPECT_EQ(FirstA(Ask(tunnelDns, 53, "printer", dns::kTypeA)), "192.168.77.7");
  EXPECT_TRUE(onLink().Asked("7.77.168.192.in-addr.arpa", dns::kTypePtr)) << onLink().Describe();
  EXPECT_TRUE(onLink().Asked("printer", dns::kTypeA)) << onLink().Describe();
  for (const auto& q : onLink().questions()) EXPECT_EQ(q.from, "10.99.0.2") << q.name;

  // Other question types reach the upstream resolver through the proxy.
  auto mx = Ask(tunnelDns, 53, "example.test", dns::kTypeMx);
  ASSERT_TRUE(mx) << "no answer to the MX question";
  EXPECT_EQ(mx->answers.size(), 1u);
  EXPECT_TRUE(upstream().Asked("example.test", dns::kTypeMx)) << upstream().Describe();
  EXPECT_FALSE(onLink().Asked("example.test", dns::kTypeMx));
  EXPECT_NE(ReadText(RequestLog()).find("udp " + std::string(kUpstreamResolver) + ":" + std::to_string(kUpstreamPort)),
            std::string::npos)
      << ReadText(RequestLog());
  Step("on-link resolver saw: " + onLink().Describe() + "\nupstream saw: " + upstream().Describe());

  // The tunnel goes down: the block and the resolver change go with it.
  core_.Stop();
  ASSERT_TRUE(Eventually([] { return NothingOfOursLeft(); })) << Out("ip link show");
  EXPECT_FALSE(DnsBlockPresent());
  EXPECT_EQ(Nameservers(), std::vector<std::string>{kOnLinkResolver});
  EXPECT_EQ(SystemLookup(kHostName), "192.168.77.7");
  EXPECT_TRUE(onLink().Asked(kHostName, dns::kTypeA)) << onLink().Describe();
  Step("tunnel down: no block, resolv.conf back, " + std::string(kHostName) + " answered on-link");
}

TEST_F(RoadTunnelTest, DisabledTunDnsLeavesLookupsOnLinkAndItsRemovalTurnsDnsOn) {
  StartResolvers();
  const fs::path flag = fs::path(runtime_files::DataDir()) / "disabledTunDns";
  std::ofstream(flag).put('1');
  StartCore();
  StartSupervisor();
  AwaitSessionUp();
  EXPECT_TRUE(Logged("TUN DNS handling off"));
  EXPECT_FALSE(DnsBlockPresent());
  EXPECT_EQ(Nameservers(), std::vector<std::string>{kOnLinkResolver});
  EXPECT_EQ(SystemLookup(kHostName), "192.168.77.7");
  EXPECT_TRUE(onLink().Asked(kHostName, dns::kTypeA));
  Step("with disabledTunDns: no block, lookups on-link");

  // The switch takes effect on a running tunnel: the engine restarts with DNS.
  fs::remove(flag);
  ASSERT_TRUE(Eventually([] { return DnsBlockPresent(); })) << "the block never came";
  EXPECT_TRUE(Logged("TUN DNS handling switched on, restarting engine"));
  AwaitSessionUp();
  EXPECT_TRUE(InMappingRange(SystemLookup(kHostName)));

  std::ofstream(flag).put('1');
  ASSERT_TRUE(Eventually([] { return !DnsBlockPresent(); })) << "the block stayed";
  ASSERT_TRUE(Eventually([this] { return Nameservers() == std::vector<std::string>{kOnLinkResolver}; }));
  AwaitSessionUp();
  Step("flag back: block gone, resolver on-link, tunnel up again");
}

// The block belongs to the process that made it: killed, it leaves no rule, and the
// resolver configuration comes back when the tunnel's DNS binding next starts.
TEST_F(RoadTunnelTest, DnsBlockGoesWithTheProcessThatMadeIt) {
  StartResolvers();
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto guard = vexa::helper::tunnel::MakeLinuxDnsGuard();
    vexa::helper::tunnel::DnsGuardPlan plan{"Vexa", 0, 0, {"172.31.0.2"}};
    const char ok = guard->Block(plan) && guard->SetServers(plan) ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(ok, '1');
  EXPECT_TRUE(DnsBlockPresent());
  EXPECT_EQ(Nameservers(), std::vector<std::string>{"172.31.0.2"});

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(DnsBlockPresent()) << "the block outlived its process";
  auto next = vexa::helper::tunnel::MakeLinuxDnsGuard();
  EXPECT_EQ(Nameservers(), std::vector<std::string>{kOnLinkResolver});
  EXPECT_FALSE(fs::exists(vexa::helper::tunnel::SavedResolverConfigPath(client_)));
}

// The system's bindings with two seams wrapped: a route table that refuses the IPv4
// default route while `refuseDefault` is set (a security product guarding the routing
// table, say), and a DNS guard that records what is done to it.
struct GuardEvents {
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return events;
  }
};

class RefusingRoutes final : public vexa::helper::tunnel::RouteTable {
 public:
  RefusingRoutes(std::unique_ptr<RouteTable> real, std::atomic<bool>& refuse)
      : real_(std::move(real)), refuse_(refuse) {}
  vexa::Result<std::vector<vexa::helper::tunnel::RouteRow>> List(vexa::helper::tunnel::Family family) override {
    return real_->List(family);
  }
  vexa::Status Add(const vexa::helper::tunnel::RouteRow& row) override {
    if (refuse_ && row.destination == "0.0.0.0" && row.prefix_length == 0)
      return vexa::Error{"refused by the test's route guard", 5};
    return real_->Add(row);
  }
  vexa::Status Delete(const vexa::helper::tunnel::RouteRow& row) override { return real_->Delete(row); }

 private:
  std::unique_ptr<RouteTable> real_;
  std::atomic<bool>& refuse_;
};

class RecordingGuard final : public vexa::helper::tunnel::DnsGuard {
 public:
  RecordingGuard(std::unique_ptr<DnsGuard> real, GuardEvents& events) : real_(std::move(real)), events_(events) {}
  vexa::Status SetServers(const vexa::helper::tunnel::DnsGuardPlan& plan) override {
    events_.Add("servers");
    return real_->SetServers(plan);
  }
  vexa::Status Block(const vexa::helper::tunnel::DnsGuardPlan& plan) override {
    events_.Add("block");
    return real_->Block(plan);
  }
  vexa::Status Remove() override {
    events_.Add("remove");
    return real_->Remove();
  }
  bool ServersSet() const override { return real_->ServersSet(); }
  bool Blocked() const override { return real_->Blocked(); }
  vexa::Status FlushResolverCache() override {
    // The routes are gone by now: a name resolved after the flush must not be mapped.
    events_.Add(Out("ip -4 route show default").find("dev Vexa") == std::string::npos ? "flush" : "flush while routed");
    return real_->FlushResolverCache();
  }
  std::vector<std::string> PhysicalResolvers(uint32_t index) override { return real_->PhysicalResolvers(index); }

 private:
  std::unique_ptr<DnsGuard> real_;
  GuardEvents& events_;
};

std::function<vexa::helper::tunnel::SystemBindings()> WrappedBindings(std::atomic<bool>& refuseDefault,
                                                                      GuardEvents& events) {
  return [&refuseDefault, &events] {
    vexa::helper::tunnel::SystemBindings b = vexa::helper::tunnel::MakeSystemBindings();
    b.routes = std::make_unique<RefusingRoutes>(std::move(b.routes), refuseDefault);
    b.dns = std::make_unique<RecordingGuard>(std::move(b.dns), events);
    return b;
  };
}

// The default route cannot go in: the engine runs and the loop retries every tick, but
// the system is never pointed at the tunnel's resolver, whose answers would lead
// nowhere without the routes. Once the routes go in, the guard follows; when the core
// goes, the guard goes before the routes, and the resolver cache is flushed after them.
TEST_F(RoadTunnelTest, WithoutItsRoutesTheTunnelNeverTakesOverDnsAndTeardownFlushes) {
  StartResolvers();
  StartCore();
  std::atomic<bool> refuse{true};
  GuardEvents guard;
  StartSupervisor(WrappedBindings(refuse, guard));
  ASSERT_TRUE(Eventually([this] { return Logged("TUN engine started on Vexa"); }));
  ASSERT_TRUE(Eventually([this] { return Logged("apply split routes failed: 1 default route(s) failed"); }));
  std::this_thread::sleep_for(2s);  // four more ticks of failing routes
  EXPECT_TRUE(guard.Get().empty()) << "the DNS guard came up without the routes";
  EXPECT_FALSE(DnsBlockPresent());
  EXPECT_EQ(Nameservers(), std::vector<std::string>{kOnLinkResolver});
  EXPECT_EQ(SystemLookup(kHostName), "192.168.77.7") << "lookups stay on the physical network";
  Step("routes refused: engine up, DNS left to the physical network");

  refuse = false;
  AwaitSessionUp();
  ASSERT_TRUE(Eventually([] { return DnsBlockPresent(); })) << "no name-lookup block once routed";
  EXPECT_EQ(Nameservers().front().rfind("172.31.", 0), 0u);
  EXPECT_NE(Out("ip -4 route show").find("198.18.0.0/15"), std::string::npos) << Out("ip -4 route show");
  EXPECT_TRUE(InMappingRange(SystemLookup(kHostName)));
  Step("routes in (with the mapping range " + Out("ip -4 route show 198.18.0.0/15") + "): resolver and block follow");

  core_.Stop();
  ASSERT_TRUE(Eventually([] { return NothingOfOursLeft(); })) << Out("ip link show");
  ASSERT_TRUE(Eventually([this] { return Logged("TUN DNS resolver cache flushed"); }));
  const std::vector<std::string> events = guard.Get();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[events.size() - 2], "remove");
  EXPECT_EQ(events.back(), "flush") << "the flush came while the routes were in";
  EXPECT_FALSE(DnsBlockPresent());
  EXPECT_EQ(Nameservers(), std::vector<std::string>{kOnLinkResolver});
}

// The machine joins another network while the tunnel is up (Ethernet to Wi-Fi, or a
// resume elsewhere): the physical interface and its resolver change. Local names go to
// the new network's resolver through the new interface, without an engine restart.
TEST_F(RoadTunnelTest, APhysicalNetworkChangeWhileRoutedReachesTheEnginesLocalNames) {
  StartResolvers();
  StartCore();
  StartSupervisor();
  AwaitSessionUp();
  ASSERT_TRUE(Eventually([] { return DnsBlockPresent(); }));
  const std::string tunnelDns = Nameservers().front();
  EXPECT_EQ(FirstA(Ask(tunnelDns, 53, "printer", dns::kTypeA)), "192.168.77.7");

  // The second network: eth1, 10.98.0.2, its router and resolver at 10.98.0.1.
  const std::string s = "ip netns exec " + server_ + " ";
  ASSERT_EQ(Sh("ip link add eth1 type veth peer name eth1-up netns " + server_), 0);
  ASSERT_EQ(Sh(s + "ip addr add 10.98.0.1/24 dev eth1-up"), 0);
  ASSERT_EQ(Sh(s + "ip link set eth1-up up"), 0);
  ASSERT_EQ(Sh("ip addr add 10.98.0.2/24 dev eth1"), 0);
  ASSERT_EQ(Sh("ip link set eth1 up"), 0);
  int wifiResolver = BoundInServerNamespace(SOCK_DGRAM, "10.98.0.1", 53);
  ASSERT_GE(wifiResolver, 0);
  resolvers_.push_back(std::make_unique<FakeResolver>(wifiResolver, std::array<uint8_t, 4>{192, 168, 88, 8}));
  FakeResolver& wifi = *resolvers_.back();
  // Ethernet goes; the default route and the resolver configuration (what a network
  // client writes) are the new network's. The route is replaced in one step: a tick
  // between a removal and an addition would find no physical network at all, and take
  // the session down instead of following the change.
  ASSERT_EQ(Sh("ip route replace default via 10.98.0.1 dev eth1 metric 100"), 0);
  ASSERT_EQ(Sh("ip link set eth0 down"), 0);
  std::ofstream(ResolvConf()) << "nameserver 10.98.0.1\n";
  Step("Ethernet down, eth1 up with default via 10.98.0.1; resolv.conf rewritten to 10.98.0.1");

  ASSERT_TRUE(Eventually([this] { return Logged("the physical network changed; local names now go to 10.98.0.1"); }));
  EXPECT_TRUE(Eventually([&] { return !Nameservers().empty() && Nameservers().front() == tunnelDns; }))
      << "the tunnel's resolver was not put back: " << ReadText(ResolvConf());
  EXPECT_EQ(FirstA(Ask(tunnelDns, 53, "printer", dns::kTypeA)), "192.168.88.8");
  ASSERT_TRUE(wifi.Asked("printer", dns::kTypeA)) << wifi.Describe();
  for (const auto& q : wifi.questions()) EXPECT_EQ(q.from, "10.98.0.2") << "asked through the wrong interface";
  EXPECT_FALSE(Logged("TUN engine stopped")) << "the engine was restarted";
  Step("local names now answered by " + wifi.Describe());

  // When the tunnel goes, the new network's configuration comes back, not the old one.
  core_.Stop();
  ASSERT_TRUE(Eventually([] { return NothingOfOursLeft(); }));
  EXPECT_EQ(Nameservers(), std::vector<std::string>{"10.98.0.1"});
}

// IPv6 is switched off on the machine: the adapter gets no IPv6 address and IPv6
// routes cannot go in. The IPv4 tunnel comes up all the same and carries traffic.
TEST_F(RoadTunnelTest, WithoutIPv6TheIPv4TunnelStillComesUp) {
  ASSERT_EQ(Sh("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1"), 0);
  StartCore();
  StartSupervisor();
  ASSERT_TRUE(Eventually([] { return Out("ip -4 route show default").find("dev Vexa") != std::string::npos; }, 30s))
      << Out("ip -4 route show");
  ASSERT_TRUE(Eventually([this] { return stack_->supervisor().state().routesActive; }))
      << "the route step never succeeded";
  EXPECT_TRUE(Logged("route add ::/0 via fdfe:dcba:9876::1 skipped: Vexa has no IPv6 address"));
  EXPECT_FALSE(Logged("apply split routes failed"));
  const std::string got = Download();
  ASSERT_EQ(got.size(), body_.size());
  EXPECT_TRUE(got == body_);
  Step("IPv6 off: routes " + Out("ip -4 route show default") + "download byte-exact through Vexa");
}

}  // namespace
