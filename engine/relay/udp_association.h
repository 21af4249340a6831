#pragma once
// The UDP flows of one client endpoint, relayed through one SOCKS5 UDP ASSOCIATE. The
// association carries datagrams to any destination (each one names its destination in
// the relay header) and ends when the proxy closes its control connection, when its
// flow has served its purpose (UdpActivity: idle, or a finished lookup), or when the
// stack needs its table slot for a newer flow. Datagrams that arrive before the proxy
// answered are queued (a few, then dropped, as UDP may). Made by ProxyRelays, owned by
// the Stack (it reaches the stack through UdpFlowHost); stack thread only.
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <vector>

#include "engine/header/ip_address.h"
#include "engine/stack/udp_flow.h"
#include "engine/udp/flow_policy.h"

namespace vexatun {

class RelayContext;

class UdpAssociation final : public UdpFlow {
 public:
  UdpAssociation(RelayContext& relays, UdpFlowHost& host, const Endpoint& client);
  ~UdpAssociation() override;

  // UdpFlow
  void Begin() override;
  void Send(const Endpoint& destination, std::span<const uint8_t> data) override;
  void Close() override;
  std::optional<TimePoint> Deadline() const override;
  void OnTimer(TimePoint now) override;

 private:
  void OnReady(const Endpoint& relay);
  void SendNow(const Endpoint& destination, std::span<const uint8_t> data);
  void WaitDatagram();
  void WatchControl();
  void Fail(const std::string& why);
  void Refused(const std::string& why);
  // Tells the stack this flow was used, and its timer when the flow may end sooner now.
  void Touched(std::optional<TimePoint> deadline_before);
  // Destinations of the DNS mapping this flow sent to, one per port (datagrams to them
  // travel by name); answers from the proxy are shown as coming from them.
  void RememberMapped(const Endpoint& destination);
  Endpoint AsMapped(const Endpoint& source) const;
  static constexpr size_t kMaxMappedPeers = 8;

  RelayContext& relays_;
  UdpFlowHost& host_;
  asio::ip::tcp::socket control_;
  asio::ip::udp::socket udp_;
  asio::ip::udp::endpoint relay_;
  std::shared_ptr<bool> alive_;
  bool ready_ = false;
  bool closed_ = false;
  UdpActivity activity_;
  std::deque<std::pair<Endpoint, std::vector<uint8_t>>> pending_;
  uint8_t control_probe_ = 0;
  std::vector<Endpoint> mapped_peers_;
};

}  // namespace vexatun
