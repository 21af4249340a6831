#pragma once
// The UDP flows of one client endpoint, relayed through one SOCKS5 UDP ASSOCIATE. The
// association carries datagrams to any destination (each one names its destination in
// the relay header) and ends when the proxy closes its control connection or after
// the idle time-out. Datagrams that arrive before the proxy answered are queued (a few,
// then dropped, as UDP may). Owned by the Stack; stack thread only.
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <deque>
#include <memory>
#include <vector>

#include "engine/ip_address.h"
#include "engine/tcp_connection.h"

namespace vexatun {

class Stack;

class UdpAssociation {
 public:
  UdpAssociation(Stack& stack, const Endpoint& client);
  ~UdpAssociation();

  void Begin();
  void Send(const Endpoint& destination, std::span<const uint8_t> data);
  void Close();

 private:
  void OnReady(const Endpoint& relay);
  void SendNow(const Endpoint& destination, std::span<const uint8_t> data);
  void WaitDatagram();
  void WatchControl();
  void ArmIdle();
  void Fail(const std::string& why);

  Stack& stack_;
  Endpoint client_;
  asio::ip::tcp::socket control_;
  asio::ip::udp::socket udp_;
  asio::ip::udp::endpoint relay_;
  asio::steady_timer idle_;
  std::shared_ptr<bool> alive_;
  bool ready_ = false;
  bool closed_ = false;
  TimePoint last_active_;
  std::deque<std::pair<Endpoint, std::vector<uint8_t>>> pending_;
  uint8_t control_probe_ = 0;
};

}  // namespace vexatun
