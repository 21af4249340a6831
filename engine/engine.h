#pragma once
// The TUN-to-SOCKS5 engine: a packet device, the user-space stack over it, and the
// relays to a SOCKS5 proxy, run by one owner thread.
//
// Operations, as the service uses them: Insert (replace the configuration), Start
// (bring up device, stack and forwarding from that configuration) and Stop (close
// everything; the device the engine created goes away with it). Start returns nothing
// to its caller: a failure (a bad device name or setting, a device the system
// refuses) is logged and leaves the process running and the engine stopped, so the
// caller sees an engine that never became ready. Insert/Start/Stop/Running/LastError
// may be called from any thread; they are serialised by a lock.
//
// A device that goes away under a running engine (the Wintun session ends, the TUN
// device is deleted) ends the engine by itself: every flow is closed, Running turns
// false and LastError names the device's error. The owner notices at its next look and
// calls Stop (and Start again when it wants the tunnel back).
//
// Threading model: Start spawns the owner thread "vexatun-stack", which runs one
// io_context holding the device, the stack and all proxy sockets; every packet and
// every socket completion is handled there, without locks. Stop posts the shutdown to
// that thread and joins it. Counters (stats()) are atomics readable anywhere.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "engine/base/log.h"
#include "engine/dns/settings.h"
#include "engine/link/lossy_device.h"
#include "engine/link/packet_device.h"
#include "engine/socks5/proxy_target.h"
#include "engine/stack/stats.h"

namespace vexa::engine {

// Typed settings: the embedding program turns whatever text it reads into these (the
// service from its data directory, vexatun from its command line); Start checks the
// ranges.
struct EngineConfig {
  std::string device;  // adapter/interface name; blanks allowed on Windows
  ProxyTarget proxy;   // the SOCKS5 proxy's address and port, and its credentials if any
  uint32_t mtu = 1500;
  std::string post_up;  // command run once the device is up; empty: none
  LogLevel log_level = LogLevel::kInfo;
  // Bytes, each 16 KiB to 256 MiB: what a connection queues towards the client, and the
  // largest window it offers.
  uint32_t tcp_send_buffer = 1u << 20;
  uint32_t tcp_receive_buffer = 2u << 20;
  bool tcp_moderate_receive_buffer = true;
  // Bytes of memory for the queues of all connections together (0: no limit, else at
  // least 1 MiB): as it fills, the windows offered shrink. Beyond max_tcp_flows
  // connections a new SYN gets a reset; beyond max_udp_flows UDP flows the least
  // recently used goes.
  uint64_t queue_budget = 128u << 20;
  uint32_t max_tcp_flows = 16384;
  uint32_t max_udp_flows = 4096;
  uint32_t udp_timeout_seconds = 60;
  // Use the device's segmentation and checksum offloads where the platform has them
  // (Linux TUN); off, a Linux device behaves like Wintun: one segment per packet.
  bool device_offload = true;
  // Without offloads: packets through the device in batches where the platform can
  // (Linux: io_uring); off, one system call per packet.
  bool device_batched_io = true;
  ImpairmentOptions impairment;  // tests only: loss and reordering at the device
  DnsSettings dns;               // DNS in the tunnel: answered by the engine (see dns/settings.h)
};

class Engine {
 public:
  using DeviceFactory = std::function<vexa::Result<std::unique_ptr<PacketDevice>>(const DeviceOptions&)>;

  // `factory` opens the packet device; the default is the platform's.
  explicit Engine(DeviceFactory factory = OpenPlatformDevice);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void Insert(const EngineConfig& config);
  // Starts from the inserted configuration; an engine whose device was lost is stopped
  // first. Does nothing while the engine runs.
  void Start();
  void Stop();
  // True from a successful Start until Stop or the loss of the device.
  bool Running() const;
  // Why the engine is not running: the last Start's failure, or the error with which
  // the device went away. Cleared by a successful Start.
  std::optional<vexa::Error> LastError() const;
  // Replaces the physical network's resolvers and interface of the DNS handling (the
  // embedding program calls it when the machine joins another network): questions
  // asked from now on use them, those under way finish with the old ones, and a later
  // Start takes them too. An unusable resolver address is an error; nothing changes then.
  vexa::Status UpdateLocalDns(const std::vector<std::string>& resolvers, uint32_t interface_index);
  const EngineStats& stats() const { return stats_; }
  // The DNS name table in use: the one the configuration handed in, or the engine's own,
  // which it creates at the first start with DNS on and keeps across Stop and Start.
  std::shared_ptr<DnsMapping> dns_mapping() const;

 private:
  vexa::Status StartLocked();
  void StopLocked();
  // On the owner thread: the device stopped delivering.
  struct Running_;
  void OnDeviceLost(Running_& run, const vexa::Error& error);
  std::optional<vexa::Error> DeviceLost() const;

  DeviceFactory factory_;
  mutable std::mutex mu_;  // guards config_, last_error_ and running_
  EngineConfig config_;
  std::optional<vexa::Error> last_error_;
  std::unique_ptr<Running_> running_;
  std::shared_ptr<DnsMapping> dns_mapping_;  // under mu_
  EngineStats stats_;
  // Written by the owner thread, which must never wait for mu_: Stop holds mu_ while it
  // joins that thread.
  mutable std::mutex lost_mu_;
  std::optional<vexa::Error> device_lost_;  // under lost_mu_
};

}  // namespace vexa::engine
