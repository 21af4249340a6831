#pragma once
// One UDP flow of the stack relayed through one SOCKS5 UDP ASSOCIATE: either the flow of
// a client endpoint, which carries datagrams to any destination (each one names its
// destination in the relay header) and shows each reply as coming from the address the
// proxy names, or the flow of a client endpoint and one destination of the DNS mapping
// (its peer), whose datagrams travel by the peer's host name and whose replies come
// from the peer's address: an association of its own per name is the only way to tell
// whose reply is whose when a socket talks to two names on one port (NTP servers,
// STUN, game servers), as the proxy reports the address it resolved, which the client
// never saw. Such a flow holds the peer's slot in the mapping for its whole life.
// A reply from the peer's port names the peer's real address; replies from that
// address on other ports come from the peer's address too, those from anywhere else
// as the proxy names them.
//
// The association ends when the proxy closes its control connection, when its flow has
// served its purpose (UdpActivity: idle, or a finished lookup), or when the stack needs
// its table slot for a newer flow. Datagrams that arrive before the proxy answered are
// queued (a few, then dropped, as UDP may); when the proxy refuses the association, the
// client hears that the port is unreachable for each destination it had queued. Made by
// ProxyRelays, owned by the Stack (it reaches the stack through UdpFlowHost); stack
// thread only.
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <vector>

#include "engine/dns/mapping.h"
#include "engine/header/ip_address.h"
#include "engine/stack/udp_flow.h"
#include "engine/udp/flow_policy.h"

namespace vexa::engine {

class RelayContext;

class UdpAssociation final : public UdpFlow {
 public:
  // `peer`: a destination of the DNS mapping for a flow of its own; unspecified for the
  // client endpoint's flow.
  UdpAssociation(RelayContext& relays, UdpFlowHost& host, const Endpoint& client, const Endpoint& peer = {});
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
  // Where a reply from `source` (as the proxy names it) appears to come from; an
  // unspecified address when the client cannot be shown it.
  Endpoint ShownSource(const Endpoint& source);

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
  std::optional<DnsMapping::Held> peer_name_;  // the peer's host name, held
  std::optional<IpAddress> peer_real_;         // the address the proxy reports for the peer
};

}  // namespace vexa::engine
