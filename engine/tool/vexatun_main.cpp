// vexatun: the engine as a stand-alone program, for tests and benchmarks.
//   vexatun --device tun0 --proxy socks5://10.0.0.2:1080 [--mtu 9000] ...
// DNS in the tunnel (see engine/dns/settings.h):
//   --dns --dns-address 172.31.0.2 --dns-address fdfe:dcba:9876::2
//   --dns-local 192.168.1.1 --dns-local-interface eth0 --dns-upstream 9.9.9.9:53
// Prints "ready <device>" on standard output once the device is up. SIGUSR1 prints a
// statistics line on standard output; SIGINT or SIGTERM stops the engine and exits.
#include <net/if.h>
#include <signal.h>
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "engine/base/log.h"
#include "engine/engine.h"
#include "engine/tool/command_line.h"

namespace {

// A size option's bytes into `out`; false, with the reason printed, when it is no size.
// Sizes past the field's range are held at its largest value, which the engine refuses
// with its own message about the allowed range.
template <class T>
bool SizeOption(const char* option, const std::string& text, T& out) {
  // ParseByteSize already names the text in its error, so only the option name is put in front of
  // it.
  auto bytes = vexa::engine::ParseByteSize(text);
  if (!bytes) {
    std::fprintf(stderr, "%s: %s\n", option, bytes.error().message.c_str());
    return false;
  }
  // Clamping before the cast keeps large values from wrapping: for a 32-bit field, "8g" becomes
  // 4294967295 rather than its low bits.
  out = T(std::min<uint64_t>(*bytes, std::numeric_limits<T>::max()));
  return true;
}

}  // namespace

// Reads the options into an EngineConfig, checks what CLI11 cannot check (proxy URL, sizes, DNS
// addresses, interface), then runs the engine until a stop signal. Exit code 2 means a bad option,
// 1 an engine that did not start, and 0 a normal stop.
int main(int argc, char** argv) {
  vexa::engine::EngineConfig config;
  CLI::App app{"TUN-to-SOCKS5 engine"};
  app.add_option("--device", config.device, "TUN device name")->required();
  std::string proxy;
  app.add_option("--proxy", proxy, "socks5://[user:password@]host:port")->required();
  app.add_option("--mtu", config.mtu, "device MTU");
  app.add_option("--post-up", config.post_up, "command run once the device is up");
  std::string log_level = "info";
  // CLI11 takes an empty string from the validator as success, so a known level passes and any
  // other name fails parsing with this message.
  app.add_option("--loglevel", log_level, "silent, error, info or debug")->check([](const std::string& name) {
    return vexa::engine::LogLevelNamed(name) ? std::string() : "expected silent, error, info or debug";
  });
  // Sizes stay text until after parsing so that suffixed values go through ParseByteSize; these
  // are the values used when an option is absent.
  std::string send_buffer = "1m", receive_buffer = "2m", queue_budget = "128m";
  app.add_option("--tcp-sndbuf", send_buffer, "TCP send buffer size (k, m, g suffixes)");
  app.add_option("--tcp-rcvbuf", receive_buffer, "TCP receive buffer size (k, m, g suffixes)");
  bool no_moderation = false;
  app.add_flag("--no-tcp-auto-tuning", no_moderation, "offer the whole receive buffer at once");
  bool no_offload = false;
  app.add_flag("--no-offload", no_offload, "one segment per packet with full checksums, as over Wintun");
  bool no_io_uring = false;
  app.add_flag("--no-io-uring", no_io_uring, "without offloads: one system call per packet, no io_uring batches");
  app.add_option("--udp-timeout", config.udp_timeout_seconds, "UDP idle time-out in seconds");
  app.add_option("--queue-budget", queue_budget, "memory for all connection queues together (0: no limit)");
  app.add_option("--max-flows", config.max_tcp_flows, "concurrent TCP connections; a SYN beyond gets a reset");
  app.add_option("--max-udp-flows", config.max_udp_flows, "UDP flows; the least recently used gives way");
  app.add_option("--impair-loss", config.impairment.loss, "test only: drop probability per packet");
  app.add_option("--impair-reorder", config.impairment.reorder, "test only: reorder probability per packet");
  app.add_option("--impair-seed", config.impairment.seed, "test only: impairment seed");
  // Addresses and the interface name need conversion, so they are collected here and turned into
  // config values after parsing.
  std::vector<std::string> dns_addresses;
  std::string dns_interface;
  app.add_flag("--dns", config.dns.enabled, "answer DNS in the tunnel");
  app.add_option("--dns-address", dns_addresses, "tunnel DNS address (IPv4 and/or IPv6)");
  app.add_option("--dns-local", config.dns.local_resolvers, "resolver of the physical network, for local names");
  app.add_option("--dns-local-interface", dns_interface, "interface the local resolvers are reached through");
  app.add_option("--dns-upstream", config.dns.upstream, "resolver for other query types, through the proxy");
  app.add_option("--dns-ttl", config.dns.ttl_seconds, "TTL of mapped answers in seconds");
  app.add_option("--dns-capacity", config.dns.mapping_capacity, "IPv4 addresses the name mapping holds");
  app.add_option("--dns-capacity6", config.dns.mapping_ipv6_capacity, "IPv6 addresses the name mapping holds");
  app.add_option("--dns-grace", config.dns.mapping_grace_seconds,
                 "seconds after its last use before an address may pass to another name");
  app.add_option("--dns-timeout-ms", config.dns.timeout_ms, "time a forwarded question may take");
  // On --help or a parse error, this macro returns from main with CLI11's exit code, so nothing
  // below runs.
  CLI11_PARSE(app, argc, argv);
  auto target = vexa::engine::ResolveProxyUrl(proxy);
  if (!target) {
    std::fprintf(stderr, "--proxy: %s\n", target.error().message.c_str());
    return 2;
  }
  config.proxy = *target;
  if (!SizeOption("--tcp-sndbuf", send_buffer, config.tcp_send_buffer) ||
      !SizeOption("--tcp-rcvbuf", receive_buffer, config.tcp_receive_buffer) ||
      !SizeOption("--queue-budget", queue_budget, config.queue_budget))
    return 2;
  // Each address goes to the field of its family, stored as the text given. When a family is given
  // twice, the last one wins: two IPv4 addresses leave only the second.
  for (const auto& a : dns_addresses) {
    auto parsed = vexa::engine::IpAddress::Parse(a);
    if (!parsed) {
      std::fprintf(stderr, "--dns-address: not an IP address: %s\n", a.c_str());
      return 2;
    }
    (parsed->v6 ? config.dns.tunnel_ipv6 : config.dns.tunnel_ipv4) = a;
  }
  if (!dns_interface.empty()) {
    // if_nametoindex gives 0 for an unknown name, which is why 0 counts as the error.
    config.dns.local_interface = if_nametoindex(dns_interface.c_str());
    if (config.dns.local_interface == 0) {
      std::fprintf(stderr, "--dns-local-interface: no interface %s\n", dns_interface.c_str());
      return 2;
    }
  }
  // The command line has negative flags, while the config holds the positive settings.
  config.tcp_moderate_receive_buffer = !no_moderation;
  config.device_offload = !no_offload;
  config.device_batched_io = !no_io_uring;
  // The --loglevel check guarantees the name is known, so the optional is dereferenced without a
  // test.
  config.log_level = *vexa::engine::LogLevelNamed(log_level);

  // Every relayed connection holds a socket: allow as many as the hard limit permits.
  rlimit files{};
  // Only the soft limit is raised, up to the hard one. If either call fails, the limit stays as it
  // was and start-up goes on.
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  // The mask is set before the engine starts its thread, so these signals stay pending for the
  // sigwait below instead of taking their default action.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // inherited by the engine's thread
  // With SIGPIPE ignored, a write to a socket the peer has closed fails with EPIPE instead of
  // ending the process.
  signal(SIGPIPE, SIG_IGN);

  vexa::engine::Engine engine;
  engine.Insert(config);
  engine.Start();
  // A false Running after Start means the engine did not come up; exit code 1 keeps this apart
  // from option errors.
  if (!engine.Running()) return 1;
  std::printf("ready %s\n", config.device.c_str());
  // Standard output may be a pipe, where the ready line would otherwise sit in the buffer while a
  // waiting caller blocks.
  std::fflush(stdout);
  for (;;) {
    int sig = 0;
    // A failed sigwait is simply retried.
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGUSR1) {
      std::printf("stats %s\n", engine.stats().Summary().c_str());
      std::fflush(stdout);
      continue;
    }
    // Any other signal in the set, SIGINT or SIGTERM, ends the loop.
    break;
  }
  // The final statistics are read after Stop, so they cover everything counted up to the shutdown.
  engine.Stop();
  std::printf("stopped %s\n", engine.stats().Summary().c_str());
  return 0;
}
