/*
 * Relays one DNS question through a UDP ASSOCIATE of its own. Start connects to the proxy and runs
 * the SOCKS5 handshake. Send opens the relay socket and sends the question once. Receive then
 * loops until a datagram from the relay answers it, or until the overall timeout armed by
 * ArmOverall fires. Both sockets belong to this exchange alone, and CloseSockets closes them.
 */
#include "engine/relay/dns_upstream_exchange.h"

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <cstring>

#include "engine/platform/asio_address.h"
#include "engine/socks5/client.h"
#include "engine/socks5/protocol.h"

namespace vexatun {
namespace {

class UpstreamExchange final : public DnsExchangeBase {
 public:
  UpstreamExchange(asio::io_context& io, const ProxyTarget& proxy, Endpoint upstream, std::vector<uint8_t> query,
                   std::chrono::milliseconds timeout, Done done)
      : DnsExchangeBase(io, std::move(query), timeout, std::move(done)), credentials_(proxy.credentials),
        proxy_(ToAsio<asio::ip::tcp>(proxy.endpoint)), upstream_(upstream), control_(io), udp_(io) {}

  void Start() override {
    ArmOverall();
    auto self = std::static_pointer_cast<UpstreamExchange>(shared_from_this());
    control_.async_connect(proxy_, [self](const asio::error_code& ec) {
      if (self->finished_) return;
      if (ec) return self->Finish(std::nullopt, "connect proxy: " + ec.message());
      Endpoint any;
      // Asks for the association with a default Endpoint that carries only the proxy's address
      // family.
      any.addr.v6 = self->proxy_.address().is_v6();
      AsyncSocks5Handshake(self->control_, self->credentials_, kSocksUdpAssociate, any,
                           [self](const std::string& error, const SocksReply& reply, std::span<const uint8_t>) {
                             if (self->finished_) return;
                             if (!error.empty()) return self->Finish(std::nullopt, error);
                             // Continues only while the exchange is still open; Send opens the UDP
                             // side from the relay address in the reply.
                             self->Send(UdpRelayEndpoint(reply, self->proxy_));
                           });
    });
  }

 private:
  void CloseSockets() override {
    asio::error_code ignored;
    udp_.close(ignored);
    control_.close(ignored);
  }

  void Send(const Endpoint& relay) {
    relay_ = asio::ip::udp::endpoint(ToAsio(relay.addr), relay.port);
    // An error opening the socket is held in ec: the datagram is still built but sent only if the
    // open succeeded, and either failure finishes the exchange.
    asio::error_code ec = OpenUdpRelaySocket(udp_, control_, relay_);
    std::vector<uint8_t> datagram(UdpHeaderSize(upstream_) + query_.size());
    WriteUdpHeader(datagram.data(), upstream_);
    std::memcpy(datagram.data() + UdpHeaderSize(upstream_), query_.data(), query_.size());
    // The question is sent once with no retry, so a lost datagram ends with the timeout.
    if (!ec) udp_.send_to(asio::buffer(datagram), relay_, 0, ec);
    if (ec) return Finish(std::nullopt, "udp relay: " + ec.message());
    // The receive loop starts only after a successful send.
    Receive();
  }

  void Receive() {
    auto self = std::static_pointer_cast<UpstreamExchange>(shared_from_this());
    udp_.async_receive_from(asio::buffer(buffer_), from_, [self](const asio::error_code& ec, size_t n) {
      if (self->finished_) return;
      if (ec) return self->Finish(std::nullopt, "udp relay: " + ec.message());
      Endpoint src;
      std::span<const uint8_t> payload;
      // Only the relay may answer, only for the resolver asked, only with our id.
      if (self->from_ == self->relay_ && ParseUdpDatagram({self->buffer_.data(), n}, src, payload) &&
          src == self->upstream_ && AnswersQuery(payload, self->query_))
        return self->Finish(std::vector<uint8_t>(payload.begin(), payload.end()), "");
      // Any other datagram is dropped and the receive rearmed, so strays cannot end the exchange
      // early.
      self->Receive();
    });
  }

  std::optional<ProxyCredentials> credentials_;
  asio::ip::tcp::endpoint proxy_;
  Endpoint upstream_;
  asio::ip::tcp::socket control_;
  asio::ip::udp::socket udp_;
  asio::ip::udp::endpoint relay_;
  asio::ip::udp::endpoint from_;
};

}  // namespace

std::shared_ptr<DnsExchange> MakeUpstreamExchange(asio::io_context& io, const ProxyTarget& proxy, Endpoint upstream,
                                                  std::vector<uint8_t> query, std::chrono::milliseconds timeout,
                                                  DnsExchange::Done done) {
  // The exchange comes back unstarted; nothing connects until Start runs.
  return std::make_shared<UpstreamExchange>(io, proxy, upstream, std::move(query), timeout, std::move(done));
}

}  // namespace vexatun
