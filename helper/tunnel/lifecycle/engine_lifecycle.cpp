#include "helper/tunnel/lifecycle/engine_lifecycle.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <thread>
#include <utility>

#include "common/product_proxy.h"
#include "common/text.h"
#include "common/thread_name.h"
#include "helper/logging/log_level.h"
#include "helper/tunnel/decisions/adapter_names.h"

namespace vexa::helper::tunnel {

const char* const errTUNCreateTimeout = "tun create timed out";
const char* const kErrTunSetupStopped = "tun set-up stopped: the service is stopping";

namespace {

template <typename... Args>
std::string Format(const char* fmt, Args... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

// How often a probe's wait looks at the stop signal.
constexpr std::chrono::milliseconds kProbeStopPoll{50};

// The probe's result channel (capacity 1) and done signal, shared with its worker.
struct ProbeChannel {
  std::mutex mu;
  OneShot delivered;  // set once `result` holds the worker's answer
  std::optional<vexa::Status> result;
  std::string adapter_guid;  // of the probe's adapter, which its close removed
  bool done = false;

  // Hands the result over unless the caller already gave up; never blocks.
  void Deliver(vexa::Status s, std::string guid = {}) {
    {
      std::lock_guard lock(mu);
      if (done || result) return;
      result = std::move(s);
      adapter_guid = std::move(guid);
    }
    delivered.Set();
  }
  bool Done() {
    std::lock_guard lock(mu);
    return done;
  }
};

}  // namespace

bool isTUNDeviceBusy(const vexa::Status& error) {
  if (error.ok()) return false;
  const std::string text = vexa::text::LowerAscii(error.error().message);
  for (const char* needle :
       {"start session", "already exists", "being used", "in use", "device is busy", "access is denied"}) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

EngineLifecycle::EngineLifecycle(TunDriver& driver, TunEngine& engine, TunHost& host, Clock& clock,
                                 LifecycleTimings timings, ProbeRunner run_probe)
    : driver_(driver),
      engine_(engine),
      host_(host),
      clock_(clock),
      timings_(timings),
      run_probe_(std::move(run_probe)) {
  if (!run_probe_) run_probe_ = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
}

std::string EngineLifecycle::engineLogLevel() {
  // The service fills the engine's variable with its own normalised level when it sets
  // up its log (and leaves it empty when silent); a value set by hand goes through the
  // same rule, so the engine only ever sees "silent", "info" or "debug".
  return vexa::helper::normalizeLogLevel(host_.Getenv(vexa::helper::kEngineLogLevelVar));
}

void EngineLifecycle::configureTUNDevice(int attempt) {
  if (attempt == 0) host_.CleanNetworkProfiles();
  engineKey_.device = TunDeviceNameForAttempt(host_.WindowsTunDeviceName(), attempt);
}

void EngineLifecycle::configureTUNEngineKey() {
  engineKey_.mtu = timings_.mtu;
  host_.PickTUNAddresses();
  engineKey_.dns = host_.EngineDnsSettings();
  // The core's SOCKS5 port on its loopback address; it asks for no credentials.
  static const vexa::engine::IpAddress kCoreHost = vexa::engine::IpAddress::Parse(vexa::kCoreProxyHost).value();
  engineKey_.proxy = vexa::engine::ProxyTarget{vexa::engine::Endpoint{kCoreHost, proxy_port_}, {}};
  engineKey_.post_up.clear();
  // engineLogLevel only ever gives "silent", "info" or "debug", all of them engine levels.
  engineKey_.log_level = vexa::engine::LogLevelNamed(engineLogLevel()).value_or(vexa::engine::LogLevel::kInfo);
  engineKey_.tcp_send_buffer = 1u << 20;     // 1 MiB
  engineKey_.tcp_receive_buffer = 2u << 20;  // 2 MiB
  engineKey_.tcp_moderate_receive_buffer = true;
}

const OneShot& EngineLifecycle::NeverSet() {
  static const OneShot kNever;
  return kNever;
}

vexa::Status EngineLifecycle::probeTUNDeviceBeforeStart(const std::string& name, std::chrono::milliseconds timeout,
                                                        const OneShot& stop) {
  auto channel = std::make_shared<ProbeChannel>();
  TunDriver* driver = &driver_;
  TunHost* host = &host_;
  uint32_t ring = timings_.probe_ring_capacity;
  // The worker may outlive a timed-out probe: it holds only the channel, the driver and
  // the host, which live as long as the service.
  run_probe_([channel, driver, host, name, ring] {
    vexa::NameCurrentThread("tun-probe");
    auto adapter = driver->CreateAdapter(name);
    if (!adapter) {
      channel->Deliver(adapter.error().Wrap("create adapter"));
      return;
    }
    // Read while the adapter exists: the system keeps settings under this GUID that
    // outlive the adapter.
    std::string guid;
    if (auto luid = (*adapter)->Luid()) guid = host->InterfaceGuid(*luid);
    if (channel->Done()) {  // too late: closing the adapter removes it again
      adapter->reset();
      if (!guid.empty()) host->ForgetAdapter(guid);
      return;
    }
    vexa::Status session = (*adapter)->StartAndEndSession(ring);
    adapter->reset();
    if (!session) {
      channel->Deliver(session.error().Wrap("start session"), guid);
      return;
    }
    channel->Deliver(vexa::Status::Ok(), guid);
  });

  // The wait runs on the service's clock, so that tests decide when a probe times out.
  const auto deadline = clock_.Now() + timeout;
  bool got = false, stopped = false;
  for (;;) {
    const auto now = clock_.Now();
    if (now >= deadline) break;
    const auto slice = std::min<Clock::duration>(deadline - now, kProbeStopPoll);
    if (clock_.WaitFor(channel->delivered, slice)) {
      got = true;
      break;
    }
    if (stop.IsSet()) {
      stopped = true;
      break;
    }
  }
  std::lock_guard lock(channel->mu);
  channel->done = true;
  if (got) {
    // The probe's adapter is gone again: what the system kept of it goes too.
    if (!channel->adapter_guid.empty()) host_.ForgetAdapter(channel->adapter_guid);
    return *channel->result;
  }
  if (stopped) return vexa::Error{kErrTunSetupStopped};
  return vexa::Error{std::string(errTUNCreateTimeout) + ": " + name};
}

void EngineLifecycle::maybeConfigureWindowsTUN() {
  const std::string& name = engineKey_.device;
  if (name.empty()) return;
  auto luid = driver_.AdapterLuid(name);
  if (!luid || *luid == 0) return;
  vexa::Status s = host_.ConfigureTUNInterface(name, host_.tunIPv4(), tunIPv4Mask, host_.tunIPv6(), timings_.mtu);
  if (s) return;
  std::lock_guard lock(winTunConfigLogMu_);
  auto now = clock_.Now();
  if (!winTunConfigLastLog_ || now - *winTunConfigLastLog_ >= timings_.config_log_interval) {
    host_.Log(Format("configure TUN interface %s via API: %s", name.c_str(), s.error().message.c_str()));
    winTunConfigLastLog_ = now;
  }
}

std::pair<bool, bool> EngineLifecycle::tunAddressesReady(bool configure_first) {
  const std::string& name = engineKey_.device;
  if (name.empty()) return {false, false};
  if (configure_first) maybeConfigureWindowsTUN();
  auto iface = host_.LookupInterface(name);
  if (!iface || !iface->up) return {false, false};
  const std::string ipv4 = host_.tunIPv4();
  const std::string ipv6 = host_.tunIPv6();
  bool v4 = false, v6 = false;
  for (const std::string& a : iface->addresses) {
    if (a == ipv4)
      v4 = true;
    else if (a == ipv6)
      v6 = true;
  }
  return {v4, v6};
}

bool EngineLifecycle::tunAcceptableReady() {
  if (tunAddressesReady(false).first) return true;
  return tunAddressesReady(true).first;
}

bool EngineLifecycle::waitTunReady(std::chrono::milliseconds timeout, const OneShot& stop) {
  if (engineKey_.device.empty()) return false;
  auto deadline = clock_.Now() + timeout;
  std::pair<bool, bool> last{false, false};
  for (;;) {
    if (stop.IsSet()) return false;
    last = tunAddressesReady(false);
    if (!(last.first && last.second)) last = tunAddressesReady(true);
    if (last.first && last.second) return true;
    if (clock_.Now() > deadline) break;
    if (clock_.WaitFor(stop, timings_.ready_poll)) return false;
  }
  if (last.first) {
    host_.Log(Format("TUN %s ready with v4=%s but v6=%s missing (host disabled v6?)", engineKey_.device.c_str(),
                     host_.tunIPv4().c_str(), host_.tunIPv6().c_str()));
    return true;
  }
  return false;
}

vexa::Status EngineLifecycle::setupTUNEngine(uint16_t proxy_port, const OneShot& stop) {
  proxy_port_ = proxy_port;
  const int total = timings_.attempts;
  vexa::Error cause{"no attempt made"};  // why the last attempt failed
  const vexa::Error stopped{kErrTunSetupStopped};
  for (int attempt = 0; attempt < total; ++attempt) {
    if (stop.IsSet()) return stopped;
    if (attempt > 0 && clock_.WaitFor(stop, timings_.retry_pause)) return stopped;
    configureTUNDevice(attempt);
    configureTUNEngineKey();
    const std::string name = engineKey_.device;
    vexa::Status probe = probeTUNDeviceBeforeStart(name, timings_.probe_timeout, stop);
    if (stop.IsSet()) return stopped;
    if (!probe) {
      if (isTUNDeviceBusy(probe)) {
        host_.Log(
            Format("TUN %s in use (attempt %d/%d), trying another device name", name.c_str(), attempt + 1, total));
      } else {
        host_.Log(Format("TUN probe %s failed (attempt %d/%d): %s", name.c_str(), attempt + 1, total,
                         probe.error().message.c_str()));
      }
      cause = probe.error().Wrap("probe " + name);
      continue;
    }
    engine_.Insert(engineKey_);
    engine_.Start();
    if (waitTunReady(timings_.ready_timeout, stop)) {
      if (auto luid = driver_.AdapterLuid(name)) engine_adapter_guid_ = host_.InterfaceGuid(*luid);
      host_.Log(Format("TUN engine started on %s (v4=%s v6=%s)", name.c_str(), host_.tunIPv4().c_str(),
                       host_.tunIPv6().c_str()));
      return vexa::Status::Ok();
    }
    if (stop.IsSet()) {
      engine_.Stop();
      return stopped;
    }
    host_.Log(Format("TUN %s created but not ready, retrying with another device", name.c_str()));
    // A start that failed outright says why; otherwise the adapter just never came up.
    if (std::optional<vexa::Error> failure = engine_.Failure()) {
      cause = failure->Wrap("start engine on " + name);
    } else {
      cause = vexa::Error{"TUN " + name + " not ready"};
    }
    engine_.Stop();
  }
  vexa::Error failed = cause.Wrap(Format("failed to create TUN after %d attempts", total));
  host_.Log(failed.message);
  return failed;
}

std::optional<vexa::Error> EngineLifecycle::EngineFailure() { return engine_.Failure(); }

void EngineLifecycle::teardownTUNEngine() {
  engine_.Stop();
  // Stopping the engine removed its adapter: what the system kept of it goes too.
  if (!engine_adapter_guid_.empty()) host_.ForgetAdapter(std::exchange(engine_adapter_guid_, {}));
  host_.Log("TUN engine stopped");
}

}  // namespace vexa::helper::tunnel
