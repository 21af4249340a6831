/*
 * Runs the packet stack on a thread of its own. Start checks the stored configuration, opens the
 * device, builds the stack with an optional DNS service and starts a thread that runs the
 * io_context; Stop posts the stack's shutdown to that thread and joins it. mu_ guards the
 * configuration and the running state, while lost_mu_ guards only the device-lost error that the
 * device's error callback sets. After a device loss Running reports false, and the next Start
 * clears the remains before starting again. A name table made here is kept across restarts.
 */
#include "engine/engine.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "common/thread_name.h"
#include "engine/base/log.h"
#include "engine/platform/post_up.h"
#include "engine/tunnel_stack.h"

namespace vexa::engine {

namespace {

vexa::Result<DnsServiceConfig> ParseDnsSettings(const DnsSettings& d) {
  DnsServiceConfig c;
  // Either tunnel address may be empty and is then skipped; any other text must parse, or the
  // whole DNS configuration is refused.
  for (const std::string* text : {&d.tunnel_ipv4, &d.tunnel_ipv6}) {
    if (text->empty()) continue;
    auto a = IpAddress::Parse(*text);
    if (!a) return vexa::Error{"dns: invalid tunnel DNS address \"" + *text + "\""};
    c.tunnel_addresses.push_back(*a);
  }
  for (const auto& text : d.local_resolvers) {
    auto e = ParseResolverAddress(text);
    if (!e) return e.error().Wrap("dns: local resolver");
    c.local_resolvers.push_back(*e);
  }
  if (!d.upstream.empty()) {
    auto e = ParseResolverAddress(d.upstream);
    if (!e) return e.error().Wrap("dns: upstream");
    c.upstream = *e;
  }
  c.local_interface = d.local_interface;
  c.ttl_seconds = d.ttl_seconds;
  // A timeout_ms of 0 means the default: 0 gives 4 s, and 2500 gives 2.5 s.
  c.timeout = std::chrono::milliseconds(d.timeout_ms ? d.timeout_ms : 4000);
  return c;
}

}  // namespace

struct Engine::Running_ {
  asio::io_context io{1};
  // A device whose reader is a thread of its own (Wintun) gives the loop no pending
  // operation: without this the owner thread would find no work and end, and the
  // packets and errors that reader posts would never run. Only Stop ends the loop.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::unique_ptr<PacketDevice> device;
  std::unique_ptr<TunnelStack> stack;
  std::thread thread;
};

Engine::Engine(DeviceFactory factory) : factory_(std::move(factory)) {}

Engine::~Engine() { Stop(); }

void Engine::Insert(const EngineConfig& config) {
  std::lock_guard lock(mu_);
  config_ = config;
}

// Every entry is parsed before the lock is taken, so one bad entry leaves the stored settings
// unchanged. The texts are kept for the next Start; the parsed endpoints go to a running service.
vexa::Status Engine::UpdateLocalDns(const std::vector<std::string>& resolvers, uint32_t interface_index) {
  std::vector<Endpoint> parsed;
  for (const auto& text : resolvers) {
    auto e = ParseResolverAddress(text);
    if (!e) return e.error().Wrap("dns: local resolver");
    parsed.push_back(*e);
  }
  std::lock_guard lock(mu_);
  config_.dns.local_resolvers = resolvers;
  config_.dns.local_interface = interface_index;
  if (running_ && running_->stack->dns()) {
    Running_* r = running_.get();
    // The DNS service lives on the stack thread, so the change is posted there instead of being
    // made on the caller's thread.
    asio::post(r->io, [r, parsed = std::move(parsed), interface_index]() mutable {
      r->stack->dns()->SetLocalResolvers(std::move(parsed), interface_index);
    });
  }
  return {};
}

std::shared_ptr<DnsMapping> Engine::dns_mapping() const {
  std::lock_guard lock(mu_);
  return dns_mapping_;
}

bool Engine::Running() const {
  std::lock_guard lock(mu_);
  return running_ != nullptr && !DeviceLost();
}

std::optional<vexa::Error> Engine::LastError() const {
  std::lock_guard lock(mu_);
  if (auto lost = DeviceLost()) return lost;
  return last_error_;
}

std::optional<vexa::Error> Engine::DeviceLost() const {
  std::lock_guard lock(lost_mu_);
  return device_lost_;
}

void Engine::OnDeviceLost(Running_& run, const vexa::Error& error) {
  {
    std::lock_guard lock(lost_mu_);
    // Only the first error counts; later reports leave the stored error and the teardown as they
    // are.
    if (device_lost_) return;
    device_lost_ = error;
  }
  Log(LogLevel::kError, "device %s lost: %s; engine stopped", run.device->name().c_str(), error.message.c_str());
  // Nothing more can pass: close every flow (their proxy sockets with them) and let the
  // owner thread end. Posted, as the device is still inside its own callback.
  asio::post(run.io, [&run] {
    run.stack->Stop();
    run.io.stop();
  });
}

void Engine::Start() {
  std::lock_guard lock(mu_);
  // A running engine is left alone unless its device was lost.
  if (running_ && !DeviceLost()) return;
  StopLocked();  // the remains of an engine whose device went away
  {
    std::lock_guard lost(lost_mu_);
    device_lost_.reset();
  }
  vexa::Status s = StartLocked();
  if (!s) {
    last_error_ = s.error();
    Log(LogLevel::kError, "start failed: %s", s.error().message.c_str());
  } else {
    last_error_.reset();
  }
}

vexa::Status Engine::StartLocked() {
  const EngineConfig c = config_;
  SetLogLevel(c.log_level);

  if (c.device.empty()) return vexa::Error{"no device name"};
  if (c.mtu < 1280 || c.mtu > 65535) return vexa::Error{"mtu " + std::to_string(c.mtu) + " out of range"};
  if (c.proxy.endpoint.port == 0) return vexa::Error{"no proxy port"};
  if (const auto& login = c.proxy.credentials;
      login && (login->username.empty() || login->username.size() > 255 || login->password.size() > 255))
    return vexa::Error{"proxy credentials: user name must be 1 to 255 bytes and password at most 255"};
  if (c.tcp_send_buffer < 16384 || c.tcp_send_buffer > (256u << 20) || c.tcp_receive_buffer < 16384 ||
      c.tcp_receive_buffer > (256u << 20))
    return vexa::Error{"tcp buffer sizes must lie between 16k and 256m"};
  // A budget of 0 means none; anything from 1 to 1048575 bytes is refused.
  if (c.queue_budget != 0 && c.queue_budget < (1u << 20))
    return vexa::Error{"queue budget must be 0 (none) or at least 1m"};
  if (c.max_tcp_flows == 0 || c.max_udp_flows == 0) return vexa::Error{"flow limits must be at least 1"};

  std::optional<DnsServiceConfig> dns;
  if (c.dns.enabled) {
    auto parsed = ParseDnsSettings(c.dns);
    if (!parsed) return parsed.error();
    dns = std::move(*parsed);
    // A table given in the settings replaces the kept one; otherwise the table made at the first
    // start is reused, so the same table serves after a restart.
    if (c.dns.mapping)
      dns_mapping_ = c.dns.mapping;
    else if (!dns_mapping_)
      dns_mapping_ = MakeDnsMapping(c.dns);
    dns->mapping = dns_mapping_;
  }

  auto run = std::make_unique<Running_>();
  RelaySettings relays;
  relays.proxy = c.proxy;
  // A udp_timeout_seconds of 0 means 60 s.
  relays.udp_idle_timeout = std::chrono::seconds(c.udp_timeout_seconds ? c.udp_timeout_seconds : 60);

  // Loss injection works per segment: the impaired device sends and receives plain packets.
  bool impaired = c.impairment.loss > 0 || c.impairment.reorder > 0;
  auto device = factory_(DeviceOptions{c.device, c.mtu, c.device_offload && !impaired, c.device_batched_io});
  if (!device) return device.error().Wrap("open device");
  run->device = std::move(*device);
  if (impaired) run->device = WrapWithImpairment(std::move(run->device), c.impairment);

  StackConfig sc;
  sc.tcp.mtu = c.mtu;
  sc.tcp.send_buffer = c.tcp_send_buffer;
  sc.tcp.receive_buffer = c.tcp_receive_buffer;
  sc.tcp.moderate_receive_buffer = c.tcp_moderate_receive_buffer;
  Running_* r = run.get();
  // `r` outlives the device, since StopLocked destroys the device before it resets running_.
  sc.on_device_error = [this, r](const vexa::Error& e) { OnDeviceLost(*r, e); };
  sc.queue_budget = c.queue_budget;
  sc.max_tcp_flows = c.max_tcp_flows;
  sc.max_udp_flows = c.max_udp_flows;
  run->stack = std::make_unique<TunnelStack>(run->io, *run->device, sc, relays, std::move(dns), stats_);
  run->stack->Start();
  r->thread = std::thread([r] {
    vexa::NameCurrentThread("vexatun-stack");
    // With the work guard held, run() returns only after io.stop(); an exception escaping a
    // handler is logged and the loop runs again.
    for (;;) {
      try {
        r->io.run();
        return;
      } catch (const std::exception& e) {
        Log(LogLevel::kError, "stack thread: %s", e.what());
      }
    }
  });
  running_ = std::move(run);
  Log(LogLevel::kInfo, "started on %s (mtu %u, proxy %s)", c.device.c_str(), c.mtu,
      c.proxy.endpoint.ToString().c_str());
  if (!c.post_up.empty()) {
    if (auto s = RunPostUpCommand(c.post_up); !s) Log(LogLevel::kError, "post-up: %s", s.error().message.c_str());
  }
  return {};
}

void Engine::Stop() {
  std::lock_guard lock(mu_);
  StopLocked();
}

void Engine::StopLocked() {
  if (!running_) return;
  Running_* r = running_.get();
  // Posted so that stack->Stop runs on the stack thread; io.stop() then lets run() return and the
  // thread end, which the join waits for.
  asio::post(r->io, [r] {
    r->stack->Stop();
    r->io.stop();
  });
  if (r->thread.joinable()) r->thread.join();
  // The stack was built on the device, so it is destroyed first.
  r->stack.reset();
  r->device.reset();  // closing the device removes the adapter the engine created
  running_.reset();
  Log(LogLevel::kInfo, "stopped");
}

}  // namespace vexa::engine
