/*
 * Each Question arms its overall timeout and then takes one of two paths. It opens its own SOCKS5
 * CONNECT when TCP was asked for or no association is left; otherwise it is handed to the single
 * shared Association. The Association opens on the first Ask and keeps questions in waiting_ until
 * the UDP ASSOCIATE stands. It then sends each one as a relay datagram, records it in asked_ by
 * its DNS id, and offers each arriving answer to the matching Question. A break bumps generation_
 * so stale handlers return, queues each unfinished question again (once) and reopens. A failed
 * open sends every waiting question over TCP and records the refusal in RelayContext.
 */
#include "engine/relay/dns_upstream.h"

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "engine/base/log.h"
#include "engine/header/wire.h"
#include "engine/platform/asio_address.h"
#include "engine/relay/relay_context.h"
#include "engine/socks5/client.h"
#include "engine/socks5/protocol.h"

namespace vexa::engine {

class DnsUpstream::Association : public std::enable_shared_from_this<Association> {
 public:
  explicit Association(RelayContext& relays)
      : relays_(relays), control_(relays.io()), udp_(relays.io()), buffer_(DnsExchangeBase::kMaxAnswer + 300) {}

  // Sends the exchange's question once the association stands.
  void Ask(const std::shared_ptr<Question>& exchange);
  // An exchange asked here got no answer in time.
  void Unanswered();
  void Close();
  // Counts every Open, reopenings after a break or a failed open included.
  uint64_t opened() const { return opened_; }
  bool ready() const { return state_ == State::kReady; }

 private:
  enum class State { kIdle, kOpening, kReady };
  void Open();
  void OnReady(const Endpoint& relay);
  void OpenFailed(const std::string& why);
  void Send(const std::shared_ptr<Question>& exchange);
  void Receive();
  void WatchControl();
  // Ends this association; questions sent on it go again on the next one (once).
  void Break(const std::string& why);
  void CloseSockets();

  RelayContext& relays_;
  asio::ip::tcp::socket control_;
  asio::ip::udp::socket udp_;
  asio::ip::udp::endpoint relay_;
  asio::ip::udp::endpoint from_;
  std::vector<uint8_t> buffer_;
  // The single byte that WatchControl reads into; its value is never looked at.
  uint8_t probe_ = 0;
  State state_ = State::kIdle;
  bool closed_ = false;
  uint64_t generation_ = 0;  // handlers of an earlier association find it changed
  uint64_t opened_ = 0;
  unsigned unanswered_ = 0;  // questions that timed out since the last answer
  // Questions asked while the association opens. OnReady sends them in order, or OpenFailed moves
  // them to TCP.
  std::deque<std::weak_ptr<Question>> waiting_;
  std::unordered_map<uint16_t, std::weak_ptr<Question>> asked_;  // by the question's id
};

// One question: over the shared association, or over a CONNECT of its own.
class DnsUpstream::Question final : public DnsExchangeBase {
 public:
  // Holds the association only weakly, so a question may outlive DnsUpstream and still finish over
  // TCP.
  Question(RelayContext& relays, std::weak_ptr<DnsUpstream::Association> association, Endpoint upstream,
           DnsTransport transport, std::vector<uint8_t> query, std::chrono::milliseconds timeout, Done done)
      : DnsExchangeBase(relays.io(), std::move(query), timeout, std::move(done)),
        credentials_(relays.proxy().credentials),
        proxy_(relays.proxy_endpoint()),
        association_(std::move(association)),
        upstream_(upstream),
        transport_(transport),
        control_(relays.io()) {}

  void Start() override {
    ArmOverall();
    auto association = association_.lock();
    // ArmOverall comes before the branch, so the timeout covers the TCP path and the association
    // path alike.
    if (transport_ == DnsTransport::kTcp || !association) return AskOverTcp();
    association->Ask(std::static_pointer_cast<Question>(shared_from_this()));
  }

  // The DNS id is the query's first two bytes.
  uint16_t id() const { return wire::Load16(query_.data()); }
  const Endpoint& upstream() const { return upstream_; }
  const std::vector<uint8_t>& query() const { return query_; }
  bool over() const { return finished_; }
  // Set by Break, so that a question is queued on at most one new association.
  bool resent = false;  // sent again on a new association already

  // The association's datagram for it, if this is its answer.
  bool Offer(const Endpoint& source, std::span<const uint8_t> payload) {
    // Rejects a datagram once the question is finished, when it came from another resolver than
    // the one asked, or when AnswersQuery does not match it to the query. A true return tells the
    // association to forget the id.
    if (finished_ || source != upstream_ || !AnswersQuery(payload, query_)) return false;
    Finish(std::vector<uint8_t>(payload.begin(), payload.end()), "");
    return true;
  }

  // No association could be opened: this question goes over TCP instead.
  void AskOverTcp() {
    // Reached from Start, from Ask on a closed association and from OpenFailed. A question that
    // has already finished, for example by timing out, opens no connection.
    if (finished_) return;
    // After this switch, a later timeout no longer counts against the association.
    transport_ = DnsTransport::kTcp;
    auto self = std::static_pointer_cast<Question>(shared_from_this());
    control_.async_connect(proxy_, [self](const asio::error_code& ec) {
      if (self->finished_) return;
      if (ec) return self->Finish(std::nullopt, "connect proxy: " + ec.message());
      AsyncSocks5Handshake(self->control_, self->credentials_, kSocksConnect, self->upstream_,
                           [self](const std::string& error, const SocksReply&, std::span<const uint8_t> early) {
                             if (self->finished_) return;
                             if (!error.empty()) return self->Finish(std::nullopt, "over TCP: " + error);
                             // Bytes that arrive before the question is even sent cannot be its
                             // answer.
                             if (!early.empty()) return self->Finish(std::nullopt, "over TCP: unexpected data");
                             self->AskOverStream(self->control_);
                           });
    });
  }

 private:
  // Only the TCP socket belongs to the question; the UDP socket is the shared association's.
  void CloseSockets() override {
    asio::error_code ignored;
    control_.close(ignored);
  }

  void TimedOut() override {
    // Only a UDP question's silence counts toward breaking the association.
    if (transport_ == DnsTransport::kUdp)
      if (auto association = association_.lock()) association->Unanswered();
    Finish(std::nullopt, "no answer in time");
  }

  std::optional<ProxyCredentials> credentials_;
  asio::ip::tcp::endpoint proxy_;
  std::weak_ptr<DnsUpstream::Association> association_;
  Endpoint upstream_;
  DnsTransport transport_;
  asio::ip::tcp::socket control_;
};

// Three cases: a closed association sends the question to TCP, a ready one sends it now, and
// otherwise it is queued. Only a queue in kIdle starts Open; later questions wait while it is
// kOpening.
void DnsUpstream::Association::Ask(const std::shared_ptr<Question>& exchange) {
  if (closed_) return exchange->AskOverTcp();
  if (state_ == State::kReady) return Send(exchange);
  waiting_.push_back(exchange);
  if (state_ == State::kIdle) Open();
}

void DnsUpstream::Association::Open() {
  state_ = State::kOpening;
  // Handlers capture this value, so callbacks from an attempt that a later Break or Open replaced
  // find it changed and return.
  uint64_t generation = ++generation_;
  ++opened_;
  auto self = shared_from_this();
  control_.async_connect(relays_.proxy_endpoint(), [self, generation](const asio::error_code& ec) {
    if (self->closed_ || self->generation_ != generation) return;
    if (ec) return self->OpenFailed("connect proxy: " + ec.message());
    Endpoint any;
    // Asks for the association with a default Endpoint that carries only the proxy's address
    // family.
    any.addr.v6 = self->relays_.proxy_endpoint().address().is_v6();
    AsyncSocks5Handshake(
        self->control_, self->relays_.proxy().credentials, kSocksUdpAssociate, any,
        [self, generation](const std::string& error, const SocksReply& reply, std::span<const uint8_t> early) {
          if (self->closed_ || self->generation_ != generation) return;
          if (!error.empty()) return self->OpenFailed(error);
          // The control connection must stay silent, because WatchControl treats any byte on it as
          // the association's end.
          if (!early.empty()) return self->OpenFailed("control connection: unexpected data");
          self->OnReady(UdpRelayEndpoint(reply, self->relays_.proxy_endpoint()));
        });
  });
}

void DnsUpstream::Association::OnReady(const Endpoint& relay) {
  relay_ = asio::ip::udp::endpoint(ToAsio(relay.addr), relay.port);
  if (asio::error_code ec = OpenUdpRelaySocket(udp_, control_, relay_))
    return OpenFailed("udp socket: " + ec.message());
  state_ = State::kReady;
  // A new association starts with no silence counted, and it lifts the remembered refusal so that
  // new UDP flows may open again.
  unanswered_ = 0;
  relays_.UdpAssociated();
  Log(LogLevel::kDebug, "dns: upstream questions associated via %s", relay.ToString().c_str());
  Receive();
  WatchControl();
  // Moving the queue out first lets Send, through Break, refill waiting_ and reopen without
  // disturbing this loop. Questions that finished while they waited are skipped.
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& w : waiting)
    if (auto exchange = w.lock(); exchange && !exchange->over()) Send(exchange);
}

void DnsUpstream::Association::OpenFailed(const std::string& why) {
  Log(LogLevel::kDebug, "dns: upstream association: %s; questions go over TCP", why.c_str());
  // Every failed open counts as a refusal, which also holds off new UDP flows for a while.
  relays_.UdpRefused(why, relays_.Now());
  CloseSockets();
  state_ = State::kIdle;
  auto waiting = std::move(waiting_);
  waiting_.clear();
  // Questions that are already over are handed on too; AskOverTcp returns at once for them.
  for (auto& w : waiting)
    if (auto exchange = w.lock()) exchange->AskOverTcp();
}

void DnsUpstream::Association::Send(const std::shared_ptr<Question>& exchange) {
  const Endpoint& upstream = exchange->upstream();
  const auto& query = exchange->query();
  // The datagram is the SOCKS5 UDP header addressed to the resolver, followed by the query
  // unchanged.
  std::vector<uint8_t> datagram(UdpHeaderSize(upstream) + query.size());
  WriteUdpHeader(datagram.data(), upstream);
  std::memcpy(datagram.data() + UdpHeaderSize(upstream), query.data(), query.size());
  asio::error_code ec;
  udp_.send_to(asio::buffer(datagram), relay_, 0, ec);
  // The question is recorded even when the send failed, so the Break below queues it again. A
  // newer question with the same id replaces the older entry.
  asked_[exchange->id()] = exchange;
  if (ec) Break("udp relay: " + ec.message());
}

void DnsUpstream::Association::Receive() {
  auto self = shared_from_this();
  uint64_t generation = generation_;
  udp_.async_receive_from(asio::buffer(buffer_), from_, [self, generation](const asio::error_code& ec, size_t n) {
    if (self->closed_ || self->generation_ != generation) return;
    if (ec) return self->Break("udp relay: " + ec.message());
    Endpoint source;
    std::span<const uint8_t> payload;
    // Only the relay may answer, only for the resolver asked, only with a question's id.
    if (self->from_ == self->relay_ && ParseUdpDatagram({self->buffer_.data(), n}, source, payload) &&
        payload.size() >= 2) {
      uint16_t id = wire::Load16(payload.data());
      if (auto it = self->asked_.find(id); it != self->asked_.end()) {
        auto exchange = it->second.lock();
        if (exchange && exchange->Offer(source, payload)) {
          self->asked_.erase(it);
          // Only a matched answer resets the silence count; stray datagrams leave it alone.
          self->unanswered_ = 0;
        }
      }
    }
    // Rearms after every datagram, matched or not; only an error or a generation change ends the
    // loop.
    self->Receive();
  });
}

void DnsUpstream::Association::WatchControl() {
  // The association lives as long as its control connection: any read result ends it.
  auto self = shared_from_this();
  uint64_t generation = generation_;
  control_.async_read_some(asio::buffer(&probe_, 1), [self, generation](const asio::error_code& ec, size_t) {
    // operation_aborted comes from the socket being closed here, which already handled the end. A
    // successful read means unexpected data, and that ends the association too.
    if (self->closed_ || self->generation_ != generation || ec == asio::error::operation_aborted) return;
    self->Break(ec ? "control connection: " + ec.message() : "control connection: unexpected data");
  });
}

void DnsUpstream::Association::Unanswered() {
  // Silence on a standing association is worth one more question; after two, the proxy
  // may have dropped it without a word.
  if (state_ == State::kReady && ++unanswered_ >= 2) Break("two questions went unanswered");
}

void DnsUpstream::Association::Break(const std::string& why) {
  Log(LogLevel::kDebug, "dns: upstream association ended (%s)", why.c_str());
  // The bump comes before the close, so the aborted Receive and WatchControl handlers return
  // without calling Break a second time.
  ++generation_;
  CloseSockets();
  state_ = State::kIdle;
  auto asked = std::move(asked_);
  asked_.clear();
  for (auto& [id, w] : asked) {
    auto exchange = w.lock();
    // A finished question, or one already resent, is dropped here; one already resent ends by its
    // own timeout.
    if (exchange && !exchange->over() && !exchange->resent) {
      exchange->resent = true;
      waiting_.push_back(exchange);
    }
  }
  // Reopens only when a question needs it; otherwise the next Ask opens the association.
  if (!waiting_.empty()) Open();
}

void DnsUpstream::Association::CloseSockets() {
  asio::error_code ignored;
  control_.close(ignored);
  udp_.close(ignored);
}

// closed_ makes every pending handler return and sends later Asks to TCP, with no generation bump
// needed.
void DnsUpstream::Association::Close() {
  closed_ = true;
  CloseSockets();
  waiting_.clear();
  asked_.clear();
}

// One Association object serves the whole life of DnsUpstream; reopening reuses it and its
// sockets.
DnsUpstream::DnsUpstream(RelayContext& relays) : relays_(relays), association_(std::make_shared<Association>(relays)) {}

// Closing here stops handlers that still hold the association after DnsUpstream is gone.
DnsUpstream::~DnsUpstream() { Close(); }

std::shared_ptr<DnsExchange> DnsUpstream::Exchange(const Endpoint& upstream, DnsTransport transport,
                                                   std::vector<uint8_t> query, std::chrono::milliseconds timeout,
                                                   DnsExchange::Done done) {
  // While the proxy refuses UDP, no question waits for an association first.
  if (relays_.UdpRefusing(relays_.Now())) transport = DnsTransport::kTcp;
  // The exchange comes back unstarted; nothing is sent until Start runs.
  return std::make_shared<Question>(relays_, association_, upstream, transport, std::move(query), timeout,
                                    std::move(done));
}

void DnsUpstream::Close() { association_->Close(); }

uint64_t DnsUpstream::associations_opened() const { return association_->opened(); }
bool DnsUpstream::associated() const { return association_->ready(); }

}  // namespace vexa::engine
