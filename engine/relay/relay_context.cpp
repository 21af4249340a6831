/*
 * Builds the shared relay context once per engine, and records the proxy's UDP refusals while
 * logging just the first refusal of each hold.
 */
#include "engine/relay/relay_context.h"

#include "engine/base/log.h"
#include "engine/platform/asio_address.h"

namespace vexa::engine {

RelayContext::RelayContext(asio::io_context& io, const RelaySettings& settings, EngineStats& stats,
                           std::shared_ptr<DnsMapping> names)
    : io_(io),
      settings_(settings),
      proxy_endpoint_(ToAsio<asio::ip::tcp>(settings.proxy.endpoint)),
      stats_(stats),
      names_(std::move(names)),
      scratch_(256 * 1024) {}

void RelayContext::UdpRefused(const std::string& why, TimePoint now) {
  // The log line appears only when no hold is running, so repeated refusals within one hold stay
  // quiet while the counter still counts each one.
  if (!udp_refusals_.Refusing(now))
    Log(LogLevel::kInfo, "the proxy refused UDP (%s); new UDP flows are dropped for %lld s", why.c_str(),
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(UdpRefusals::kHold).count()));
  ++stats_.udp_refused;
  // Recorded after the check, so that the check sees the state from before this refusal.
  udp_refusals_.Refused(now);
}

}  // namespace vexa::engine
