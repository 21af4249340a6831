/*
 * Relays one UDP flow through a SOCKS5 UDP ASSOCIATE: Begin connects the control connection and
 * runs the handshake, OnReady opens the datagram socket and flushes what Send queued meanwhile,
 * and from then on SendNow wraps each datagram in a relay header while WaitDatagram unwraps the
 * replies and hands them to the host. ShownSource rewrites reply sources so the client sees the
 * addresses it sent to. Every exit funnels into Close, which is idempotent through closed_, and
 * every async handler first checks alive_ and closed_ because the association may already be gone
 * when it runs.
 */
#include "engine/relay/udp_association.h"

#include <algorithm>

#include "engine/base/log.h"
#include "engine/platform/asio_address.h"
#include "engine/relay/relay_context.h"
#include "engine/socks5/client.h"

namespace vexa::engine {
namespace {
// At most this many datagrams wait for the proxy's answer; later ones are dropped in Send.
constexpr size_t kMaxPending = 32;

}  // namespace

UdpAssociation::UdpAssociation(RelayContext& relays, UdpFlowHost& host, const Endpoint& client, const Endpoint& peer)
    : UdpFlow(client, peer),
      relays_(relays),
      host_(host),
      control_(relays.io()),
      udp_(relays.io()),
      alive_(std::make_shared<bool>(true)),
      activity_(host.Now()) {
  ++relays_.stats().udp_associations;
  // A nonzero peer port marks a flow of its own for one mapped destination; HoldName may yield
  // nothing, which Begin turns into a failure.
  if (peer.port != 0) peer_name_ = relays_.HoldName(peer.addr);
}

UdpAssociation::~UdpAssociation() {
  *alive_ = false;
  --relays_.stats().udp_associations;
}

void UdpAssociation::Begin() {
  auto alive = alive_;
  // Registers the first deadline with the host before anything async starts, so even a proxy that
  // never answers lets the idle timer end the flow.
  host_.UdpDeadlineChanged(*this);
  // The stack asks for a flow of its own only for an address that stands for a name.
  if (peer().port != 0 && !peer_name_) return Fail("no name for " + peer().ToString());
  control_.async_connect(relays_.proxy_endpoint(), [this, alive](const asio::error_code& ec) {
    if (!*alive || closed_) return;
    if (ec) return Refused("connect proxy: " + ec.message());
    // The request names no client address: the proxy takes the datagrams' source.
    Endpoint any;
    // The request carries an unspecified address of the proxy's family with port 0, and no host
    // name because `{}` is passed below.
    any.addr.v6 = relays_.proxy_endpoint().address().is_v6();
    AsyncSocks5Handshake(
        control_, relays_.proxy().credentials, kSocksUdpAssociate, any,
        [this, alive](const std::string& error, const SocksReply& reply, std::span<const uint8_t> early) {
          if (!*alive || closed_) return;
          if (!error.empty()) return Refused(error);
          // The control connection must stay silent after the reply; bytes here mean the proxy is
          // not behaving as expected.
          if (!early.empty()) return Refused("control connection: unexpected data");
          OnReady(UdpRelayEndpoint(reply, relays_.proxy_endpoint()));
        },
        {}, alive);
  });
}

void UdpAssociation::OnReady(const Endpoint& relay) {
  relay_ = asio::ip::udp::endpoint(ToAsio(relay.addr), relay.port);
  asio::error_code ec = OpenUdpRelaySocket(udp_, control_, relay_);
  // The socket is non-blocking so that WaitDatagram can drain it with receive_from until it
  // reports an error instead of blocking.
  if (!ec) udp_.non_blocking(true, ec);
  if (ec) return Refused("udp socket: " + ec.message());
  ready_ = true;
  relays_.UdpAssociated();
  Log(LogLevel::kDebug, "udp %s associated via %s", client().ToString().c_str(), relay.ToString().c_str());
  WaitDatagram();
  WatchControl();
  // Queued datagrams go out in arrival order, only after ready_ is set, so Send no longer queues
  // while this loop runs.
  while (!pending_.empty()) {
    auto& [dst, data] = pending_.front();
    SendNow(dst, data);
    pending_.pop_front();
  }
}

std::optional<TimePoint> UdpAssociation::Deadline() const {
  if (closed_) return std::nullopt;
  return activity_.Expiry(relays_.udp_idle_timeout());
}

void UdpAssociation::OnTimer(TimePoint now) {
  auto d = Deadline();
  // A timer may fire for an earlier deadline that activity has since pushed back; then nothing
  // happens.
  if (!d || now < *d) return;
  Log(LogLevel::kDebug, "udp %s done, closing", client().ToString().c_str());
  Close();
}

void UdpAssociation::Touched(std::optional<TimePoint> deadline_before) {
  host_.UdpUsed(*this);
  auto d = Deadline();
  // Only a deadline that moved earlier is reported: a later one needs no new timer, since a timer
  // firing before it returns early from OnTimer.
  if (d && deadline_before && *d < *deadline_before) host_.UdpDeadlineChanged(*this);
}

void UdpAssociation::Send(const Endpoint& destination, std::span<const uint8_t> data) {
  if (closed_) return;
  auto before = Deadline();
  // Activity is recorded before the ready_ check, so queued datagrams keep the flow alive too.
  activity_.Sent(destination.port, host_.Now());
  Touched(before);
  if (!ready_) {
    if (pending_.size() < kMaxPending)
      pending_.emplace_back(destination, std::vector<uint8_t>(data.begin(), data.end()));
    return;
  }
  SendNow(destination, data);
}

void UdpAssociation::SendNow(const Endpoint& destination, std::span<const uint8_t> data) {
  auto scratch = relays_.Scratch();
  // The peer of the DNS mapping travels as its host name.
  const std::string* host = peer_name_ ? &peer_name_->name : nullptr;
  // For a peer flow the destination's address is replaced by the held name and only its port is
  // used; an 11-byte name gives 4+1+11+2 = 18 header bytes, against 10 for IPv4 and 22 for IPv6.
  size_t h = host ? UdpDomainHeaderSize(*host) : UdpHeaderSize(destination);
  // A datagram that does not fit the scratch buffer with its header is dropped without a log line.
  if (h + data.size() > scratch.size()) return;
  if (host)
    WriteUdpDomainHeader(scratch.data(), *host, destination.port);
  else
    WriteUdpHeader(scratch.data(), destination);
  std::memcpy(scratch.data() + h, data.data(), data.size());
  asio::error_code ec;
  udp_.send_to(asio::buffer(scratch.data(), h + data.size()), relay_, 0, ec);
  if (!ec)
    ++relays_.stats().udp_datagrams_out;  // a full socket buffer drops, as UDP may
  else
    Log(LogLevel::kDebug, "udp %s -> %s: %s", client().ToString().c_str(), destination.ToString().c_str(),
        ec.message().c_str());
}

void UdpAssociation::WaitDatagram() {
  auto alive = alive_;
  udp_.async_wait(asio::socket_base::wait_read, [this, alive](const asio::error_code& ec) {
    if (!*alive || closed_) return;
    if (ec) return Fail("udp wait: " + ec.message());
    auto scratch = relays_.Scratch();
    // At most 64 datagrams per wake-up, then the wait is re-armed so other work gets a turn; a
    // receive error, such as would_block on an empty socket, ends the drain early.
    for (int i = 0; i < 64 && !closed_; ++i) {
      asio::ip::udp::endpoint from;
      asio::error_code rec;
      size_t n = udp_.receive_from(asio::buffer(scratch.data(), scratch.size()), from, 0, rec);
      if (rec) break;
      if (from != relay_) continue;  // only the relay may answer
      Endpoint src;
      std::span<const uint8_t> payload;
      if (!ParseUdpDatagram({scratch.data(), n}, src, payload)) continue;
      // Port 0 from ShownSource means the reply has no address this client could be shown, so it
      // is skipped.
      src = ShownSource(src);
      if (src.port == 0) continue;  // cannot be shown to this client
      auto before = Deadline();
      activity_.Received(src.port, host_.Now());
      ++relays_.stats().udp_datagrams_in;
      host_.WriteUdpToClient(src, client(), payload);
      Touched(before);
    }
    if (!closed_) WaitDatagram();
  });
}

Endpoint UdpAssociation::ShownSource(const Endpoint& source) {
  if (peer_name_) {
    // The proxy reports the address it resolved the name to (or the name itself, which
    // leaves the address unspecified): the client must see the address it sent to.
    bool named = source.addr == IpAddress{} || source.addr == IpAddress{true, {}};
    // The first reply from the peer's port carrying a real address fixes peer_real_; afterwards
    // replies from that address on any port, say port 4000, are shown as the peer's address with
    // port 4000.
    if (!peer_real_ && !named && source.port == peer().port) peer_real_ = source.addr;
    if (named || (peer_real_ && source.addr == *peer_real_)) return {peer().addr, source.port};
  }
  // Any other source must be in the client's address family and specified, or it cannot be shown.
  if (source.addr.v6 != client().addr.v6 || source.addr == IpAddress{}) return {};
  return source;
}

void UdpAssociation::WatchControl() {
  // The association lives as long as its control connection: any read result ends it.
  auto alive = alive_;
  control_.async_read_some(asio::buffer(&control_probe_, 1), [this, alive](const asio::error_code& ec, size_t) {
    if (!*alive || closed_) return;
    // Close closes control_, which completes this read with operation_aborted; that is not a
    // failure of its own.
    if (ec == asio::error::operation_aborted) return;
    Fail(ec ? "control connection: " + ec.message() : "control connection: unexpected data");
  });
}

void UdpAssociation::Refused(const std::string& why) {
  // The proxy could not give this flow an association: new flows wait a while, and the
  // client hears at once that its datagrams go nowhere.
  relays_.UdpRefused(why, host_.Now());
  std::vector<Endpoint> told;
  for (const auto& [destination, data] : pending_) {
    // Each distinct destination gets one unreachable notice, built from the first datagram queued
    // for it; the queue holds at most 32, so the linear search stays short.
    if (std::find(told.begin(), told.end(), destination) != told.end()) continue;
    told.push_back(destination);
    host_.UdpUnreachable(client(), destination, data);
  }
  Fail(why);
}

void UdpAssociation::Fail(const std::string& why) {
  Log(LogLevel::kDebug, "udp %s: %s", client().ToString().c_str(), why.c_str());
  Close();
}

// Idempotent: later calls, and handlers of the waits that closing the sockets cancels, see closed_
// and do nothing.
void UdpAssociation::Close() {
  if (closed_) return;
  closed_ = true;
  asio::error_code ignored;
  udp_.close(ignored);
  control_.close(ignored);
  pending_.clear();
  host_.Retire(this);
}

}  // namespace vexa::engine
