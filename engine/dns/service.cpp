/*
 * Serves DNS for the tunnel: it intercepts UDP datagrams and TCP connections to port 53, parses
 * each query and answers it from the name mapping or forwards it to a local or upstream resolver.
 * Each TCP connection gets a DnsTcpSession, indexed both by id and by flow. Forwarded queries get
 * a fresh id recorded in forwarded_, and their exchanges are kept in exchanges_ until their
 * completion callback. Replies go back through Deliver, shrunk to fit for UDP or handed to the
 * session for TCP. Posted work and the timer drive flushing, timeouts and removal of finished
 * sessions, and the shared alive_ flag makes callbacks that outlive the service return at once.
 */
#include "engine/dns/service.h"

#include <algorithm>
#include <asio/post.hpp>

#include "engine/base/log.h"
#include "engine/dns/local_exchange.h"
#include "engine/dns/names.h"
#include "engine/header/wire.h"

namespace vexa::engine {

DnsService::DnsService(asio::io_context& io, TcpFlowHost& tcp, UdpFlowHost& udp, EngineStats& stats,
                       DnsServiceConfig config)
    : io_(io),
      tcp_(tcp),
      udp_(udp),
      stats_(stats),
      config_(std::move(config)),
      random_(std::random_device{}()),
      timer_(io),
      alive_(std::make_shared<bool>(true)) {}

// Stop cancels exchanges and the timer, and clearing alive_ makes already queued callbacks return
// without touching the service.
DnsService::~DnsService() {
  Stop();
  *alive_ = false;
}

TimePoint DnsService::Now() const { return tcp_.Now(); }

bool DnsService::IsTunnelAddress(const IpAddress& a) const {
  return std::find(config_.tunnel_addresses.begin(), config_.tunnel_addresses.end(), a) !=
         config_.tunnel_addresses.end();
}

DnsService::UdpVerdict DnsService::OnUdp(const Endpoint& client, const Endpoint& server,
                                         std::span<const uint8_t> data) {
  // After Stop, port-53 traffic and everything else is swallowed rather than passed on.
  if (stopped_) return UdpVerdict::kTaken;
  if (server.port == 53) {
    // Session 0 marks a UDP asker; 512 holds only until the query's EDNS size is known.
    HandleQuery(ReplyTo{0, client, server, 512}, data);
    return UdpVerdict::kTaken;
  }
  if (IsTunnelAddress(server.addr)) return UdpVerdict::kRefuse;  // nothing else is served there
  if (DnsMapping::InRange(server.addr)) {
    // A mapping-range address with no name behind it cannot be proxied anywhere.
    if (!config_.mapping->NameFor(server.addr)) {
      ++stats_.dns_unmapped;
      return UdpVerdict::kRefuse;
    }
    return UdpVerdict::kPassOwnFlow;
  }
  return UdpVerdict::kPass;
}

DnsService::TcpVerdict DnsService::OnTcpSyn(const FlowKey& key, const TcpSegment& syn) {
  if (stopped_) return TcpVerdict::kReset;
  if (key.server.port == 53) {
    // Beyond kMaxSessions new DNS connections are reset rather than queued.
    if (sessions_.size() >= kMaxSessions) return TcpVerdict::kReset;
    uint64_t id = next_id_++;
    auto session = std::make_unique<DnsTcpSession>(*this, id, key, syn, tcp_.tcp_config(), uint32_t(random_()), *this);
    DnsTcpSession* raw = session.get();
    sessions_.emplace(id, std::move(session));
    session_by_flow_[key] = id;
    raw->Open(Now());
    // The new connection may have set a deadline that the timer must cover.
    ArmTimer();
    return TcpVerdict::kTaken;
  }
  if (IsTunnelAddress(key.server.addr)) return TcpVerdict::kReset;
  if (DnsMapping::InRange(key.server.addr) && !config_.mapping->NameFor(key.server.addr)) {
    ++stats_.dns_unmapped;
    return TcpVerdict::kReset;
  }
  return TcpVerdict::kPass;
}

bool DnsService::OnTcpSegment(const FlowKey& key, const TcpSegment& seg) {
  auto it = session_by_flow_.find(key);
  if (it == session_by_flow_.end()) return false;
  uint64_t id = it->second;
  TcpConnection& conn = sessions_.at(id)->conn();
  bool fresh_syn =
      (seg.flags & (kSyn | kAck | kRst)) == kSyn && (conn.closed() || conn.state() == TcpConnection::State::kTimeWait);
  // Returning false leaves the segment unhandled here, so it can start a new connection.
  if (fresh_syn) {
    // A new connection on the 4-tuple of one that is finishing: the SYN opens a new one.
    RemoveSession(id);
    return false;
  }
  conn.OnSegment(seg, Now());
  // The finished session is removed later in DoWork rather than while its connection is still in
  // use.
  if (conn.closed()) ScheduleWork();
  return true;
}

void DnsService::RemoveSession(uint64_t id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  TcpConnection* conn = &it->second->conn();
  // Also dropped from the pending flush list, so DoWork never flushes a connection that is gone.
  std::erase(flush_, conn);
  session_by_flow_.erase(conn->key());
  sessions_.erase(it);
}

void DnsService::OnTcpQuery(uint64_t session, std::span<const uint8_t> message) {
  HandleQuery(ReplyTo{session, {}, {}, 0}, message);
}

void DnsService::SessionClosed() { ScheduleWork(); }

// Sends each query one way back: an answer, a failure code or a drop.
void DnsService::HandleQuery(const ReplyTo& to_in, std::span<const uint8_t> bytes) {
  ReplyTo to = to_in;
  auto parsed = dns::ParseMessage(bytes);
  if (!parsed) {
    auto header = dns::ParseHeader(bytes);
    // Without a header there is no id to answer, and responses are never answered.
    if (!header || header->response()) return Dropped(to);
    Log(LogLevel::kDebug, "dns: %s", parsed.error().message.c_str());
    dns::Message bare;
    bare.header = *header;
    return Fail(to, bare, dns::kRcodeFormErr);
  }
  const dns::Message& query = *parsed;
  if (query.header.response()) return Dropped(to);  // an answer sent to us: not ours
  // Only UDP askers have a size limit; TCP answers travel whole.
  if (to.session == 0) to.udp_limit = dns::UdpPayloadLimit(query);
  if (query.header.opcode() != 0) return Fail(to, query, dns::kRcodeNotImp);
  if (query.questions.size() != 1) return Fail(to, query, dns::kRcodeFormErr);
  if (auto edns = dns::FindEdns(query); edns && edns->version != 0)
    return Answer(to, dns::AnswerTo(query, dns::kRcodeBadVers));  // RFC 6891 6.1.3
  const dns::Question& q = query.questions[0];
  switch (dns::RouteQuestion(q.name, q.type, q.klass, &DnsMapping::InRange)) {
    case dns::Route::kMapped:
      return AnswerMapped(to, query);
    case dns::Route::kMappedPtr: {
      // RouteQuestion returns kMappedPtr only after ParseReverseName succeeded on this same
      // canonical name.
      auto prefix = dns::ParseReverseName(dns::Canonical(q.name));
      auto host = config_.mapping->NameFor(prefix->address);
      auto target = host ? dns::EncodeName(*host) : vexa::Result<std::vector<uint8_t>>(vexa::Error{"unmapped"});
      // An address with no mapped name, or a name that cannot be encoded, gets NXDOMAIN.
      if (!target) return Fail(to, query, dns::kRcodeNxDomain);
      dns::Message answer = dns::AnswerTo(query, dns::kRcodeNoError);
      answer.answers.push_back(dns::Record{q.name, dns::kTypePtr, dns::kClassIn, config_.ttl_seconds, *target});
      ++stats_.dns_mapped;
      return Answer(to, answer);
    }
    case dns::Route::kLocal:
      ++stats_.dns_local;
      return Forward(to, query, bytes, true);
    case dns::Route::kUpstream:
      ++stats_.dns_upstream;
      return Forward(to, query, bytes, false);
  }
}

void DnsService::AnswerMapped(const ReplyTo& to, const dns::Message& query) {
  const dns::Question& q = query.questions[0];
  bool v6 = q.type == dns::kTypeAaaa;
  auto address = config_.mapping->Assign(dns::Canonical(q.name), v6);
  if (!address) {
    ++stats_.dns_exhausted;
    auto now = Now();
    // Exhaustion is logged at most once a minute, however many questions fail.
    if (!exhausted_logged_ || now - *exhausted_logged_ >= std::chrono::minutes(1)) {
      exhausted_logged_ = now;
      Log(LogLevel::kError,
          "dns: every %s address of the name mapping is in use or was handed out in the last %lld s; %s questions "
          "for new names get SERVFAIL",
          v6 ? "IPv6" : "IPv4", static_cast<long long>(config_.mapping->limits().grace.count()), v6 ? "AAAA" : "A");
    }
    return Answer(to, dns::AnswerTo(query, dns::kRcodeServFail));
  }
  dns::Message answer = dns::AnswerTo(query, dns::kRcodeNoError);
  // RDATA is the first size() bytes of the address: 4 for A, 16 for AAAA.
  answer.answers.push_back(
      dns::Record{q.name, q.type, dns::kClassIn, config_.ttl_seconds,
                  std::vector<uint8_t>(address->bytes.begin(), address->bytes.begin() + address->size())});
  ++stats_.dns_mapped;
  Answer(to, answer);
}

void DnsService::Forward(const ReplyTo& to, const dns::Message& query, std::span<const uint8_t> bytes, bool local) {
  // A local question needs local resolvers; an upstream one needs both an upstream and the
  // forwarding function.
  if (local ? config_.local_resolvers.empty() : (!config_.upstream || !config_.forward_upstream)) {
    Log(LogLevel::kDebug, "dns: no %s resolver for %s", local ? "local" : "upstream", query.questions[0].name.c_str());
    return Fail(to, query, dns::kRcodeServFail);
  }
  // Ours when it carries the id and question of one we sent and comes from the port we
  // sent it from: a different asker matching all three is not possible on one machine.
  if (auto it = forwarded_.find(query.header.id);
      to.session == 0 && it != forwarded_.end() && it->second.second == query.questions[0] &&
      exchanges_.count(it->second.first) && exchanges_[it->second.first]->local_port() == to.client.port) {
    if (!loop_logged_)
      Log(LogLevel::kError,
          "dns: a question sent to a %s resolver came back into the tunnel; it must be reached "
          "outside it",
          local ? "local" : "upstream");
    // The loop is logged once for the service's lifetime.
    loop_logged_ = true;
    return Dropped(to);
  }
  if (exchanges_.size() >= kMaxExchanges) return Fail(to, query, dns::kRcodeServFail);
  // The resolver sees an id of ours, not the asker's: answers are matched by it.
  std::vector<uint8_t> forwarded(bytes.begin(), bytes.end());
  uint16_t ours = uint16_t(random_());
  while (forwarded_.count(ours)) ++ours;
  wire::Store16(forwarded.data(), ours);
  uint64_t id = next_id_++;
  forwarded_.emplace(ours, std::make_pair(id, query.questions[0]));
  // A question that came over TCP leaves over TCP (the asker may need what does not
  // fit a datagram); the local network's resolvers are asked over UDP first.
  DnsTransport transport = to.session != 0 && !local ? DnsTransport::kTcp : DnsTransport::kUdp;
  StartExchange(id, ours, to, query, std::move(forwarded), local, transport);
}

void DnsService::StartExchange(uint64_t id, uint16_t ours, const ReplyTo& to, const dns::Message& query,
                               std::vector<uint8_t> forwarded, bool local, DnsTransport transport) {
  // Kept for a retry over TCP: a truncated answer is no use to an asker on TCP.
  std::vector<uint8_t> again;
  // Only a TCP asker whose question goes out over UDP can need the retry.
  if (to.session != 0 && transport == DnsTransport::kUdp) again = forwarded;
  auto done = [this, alive = alive_, id, ours, to, query, local, again = std::move(again)](
                  std::optional<std::vector<uint8_t>> answer, const std::string& error) mutable {
    // Checked first: the exchange may finish after the service is destroyed.
    if (!*alive) return;
    exchanges_.erase(id);
    if (stopped_) return;
    // A truncated UDP answer (TC bit in byte 2) for a TCP asker is retried over TCP with the same
    // ids; the local case needs a resolver because the TCP exchange uses the first one.
    if (answer && !again.empty() && answer->size() > 2 && ((*answer)[2] & 0x02) &&
        (!local || !config_.local_resolvers.empty()))
      return StartExchange(id, ours, to, query, std::move(again), local, DnsTransport::kTcp);
    // The id is released only when no retry follows, so a retry keeps its forwarded_ entry.
    forwarded_.erase(ours);
    if (!answer) {
      Log(LogLevel::kDebug, "dns: %s: %s", query.questions[0].name.c_str(), error.c_str());
      return Fail(to, query, dns::kRcodeServFail);
    }
    // The asker gets its own id back in place of ours.
    wire::Store16(answer->data(), query.header.id);
    Deliver(to, *answer);
  };
  std::shared_ptr<DnsExchange> exchange;
  if (!local)
    exchange =
        config_.forward_upstream(*config_.upstream, transport, std::move(forwarded), config_.timeout, std::move(done));
  else if (transport == DnsTransport::kUdp)
    exchange = MakeLocalExchange(io_, config_.local_resolvers, config_.local_interface, std::move(forwarded),
                                 config_.timeout, std::move(done));
  else
    exchange = MakeLocalTcpExchange(io_, config_.local_resolvers.front(), config_.local_interface, std::move(forwarded),
                                    config_.timeout, std::move(done));
  exchanges_.emplace(id, exchange);
  exchange->Start();
}

void DnsService::Fail(const ReplyTo& to, const dns::Message& query, uint8_t rcode) {
  // Only SERVFAIL and FORMERR count as failures; NOTIMP, NXDOMAIN and BADVERS do not.
  if (rcode == dns::kRcodeServFail || rcode == dns::kRcodeFormErr) ++stats_.dns_failed;
  Answer(to, dns::AnswerTo(query, rcode));
}

void DnsService::Answer(const ReplyTo& to, const dns::Message& message) {
  auto bytes = dns::WriteMessage(message);
  if (!bytes) {
    Log(LogLevel::kDebug, "dns: %s", bytes.error().message.c_str());
    return Dropped(to);
  }
  Deliver(to, *bytes);
}

void DnsService::Deliver(const ReplyTo& to, std::span<const uint8_t> bytes) {
  if (to.session == 0) {
    // One datagram, no fragments: within the asker's limit and the tunnel's MTU.
    size_t room = tcp_.tcp_config().mtu - IpHeaderSize(to.client.addr.v6) - kUdpHeaderSize;
    auto fitted = dns::FitForUdp(bytes, std::min(to.udp_limit, room));
    udp_.WriteUdpToClient(to.server, to.client, fitted);
    return;
  }
  auto it = sessions_.find(to.session);
  // The session may already be gone, in which case the answer is dropped.
  if (it != sessions_.end()) it->second->SendAnswer(bytes, Now());
}

void DnsService::Dropped(const ReplyTo& to) {
  // A UDP asker simply gets nothing; a TCP session is told so it can move on.
  if (to.session == 0) return;
  auto it = sessions_.find(to.session);
  if (it != sessions_.end()) it->second->QuestionDropped(Now());
}

// Applies to questions forwarded from now on; running exchanges keep what they were given.
void DnsService::SetLocalResolvers(std::vector<Endpoint> resolvers, uint32_t interface_index) {
  config_.local_resolvers = std::move(resolvers);
  config_.local_interface = interface_index;
}

void DnsService::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // exchanges_ is already empty when each exchange is cancelled, so a completion run by Cancel
  // finds nothing to erase and, seeing stopped_, returns.
  auto exchanges = std::move(exchanges_);
  exchanges_.clear();
  for (auto& [id, exchange] : exchanges) exchange->Cancel();
  forwarded_.clear();
  for (auto& [id, session] : sessions_) session->conn().Abort();
  flush_.clear();
  session_by_flow_.clear();
  sessions_.clear();
  timer_.cancel();
}

void DnsService::Transmit(std::span<const uint8_t> packet) { tcp_.Transmit(packet); }
void DnsService::TransmitSegment(const TcpPacket& packet) { tcp_.TransmitSegment(packet); }
std::span<uint8_t> DnsService::Scratch() { return tcp_.Scratch(); }

void DnsService::RequestFlush(TcpConnection& conn) {
  conn.flush_requested = true;
  flush_.push_back(&conn);
  ScheduleWork();
}

void DnsService::DeadlineChanged(TcpConnection&) { ArmTimer(); }

// Coalesces requests into one posted DoWork until it runs.
void DnsService::ScheduleWork() {
  if (work_posted_ || stopped_) return;
  work_posted_ = true;
  asio::post(io_, [this, alive = alive_] {
    if (!*alive) return;
    work_posted_ = false;
    DoWork();
  });
}

void DnsService::DoWork() {
  if (stopped_) return;
  auto now = Now();
  // Flushing may ask for more flushes; the list grows while it is walked.
  for (size_t i = 0; i < flush_.size(); ++i)
    if (flush_[i]->flush_requested) flush_[i]->Flush(now);
  flush_.clear();
  std::vector<uint64_t> finished;
  for (auto& [id, session] : sessions_)
    if (session->finished()) finished.push_back(id);
  // Collected first, since RemoveSession erases from sessions_ while the loop walks it.
  for (uint64_t id : finished) RemoveSession(id);
  ArmTimer();
}

void DnsService::ArmTimer() {
  if (stopped_ || sessions_.empty()) return;
  auto now = Now();
  // Sessions are few: look at each connection's deadline, and at least once a second
  // for idle sessions.
  TimePoint when = now + std::chrono::seconds(1);
  for (auto& [id, session] : sessions_)
    if (auto d = session->conn().Deadline(); d && *d < when) when = *d;
  // An already armed timer that fires at or before `when` covers this deadline.
  if (timer_armed_ && *timer_armed_ <= when) return;
  timer_armed_ = when;
  timer_.expires_after(when - now);
  timer_.async_wait([this, alive = alive_](const asio::error_code& ec) {
    if (ec || !*alive || stopped_) return;
    timer_armed_.reset();
    auto now = Now();
    for (auto& [id, session] : sessions_) {
      // Expired connection deadlines fire first, then the idle check runs for each session, and
      // DoWork removes the ones that finished.
      if (auto d = session->conn().Deadline(); d && *d <= now) session->conn().OnTimer(now);
      session->CheckIdle(now, kSessionIdle);
    }
    DoWork();
  });
}

}  // namespace vexa::engine
