/*
 * Cuts length-framed DNS questions out of one TCP connection's received bytes, hands each one to
 * the owner, and queues the owner's framed answers until the connection accepts them. in_flight_
 * counts questions handed over but not yet answered or dropped. At kMaxInFlight, reading pauses
 * until SendAnswer or QuestionDropped resumes it. The connection is shut once the peer has
 * finished, nothing is in flight and nothing waits to be sent.
 */
#include "engine/dns/tcp_session.h"

#include "engine/header/wire.h"

namespace vexa::engine {

DnsTcpSession::DnsTcpSession(DnsSessionOwner& service, uint64_t id, const FlowKey& key, const TcpSegment& syn,
                             const TcpConfig& config, uint32_t isn, TcpOutput& out)
    : service_(service), id_(id), conn_(key, syn, config, isn, out) {
  conn_.SetListener(this);
}

void DnsTcpSession::Open(TimePoint now) {
  last_activity_ = now;
  conn_.Accept(now);
}

void DnsTcpSession::OnTcpReadable() { ReadQuestions(); }

void DnsTcpSession::ReadQuestions() {
  if (reading_) return;
  reading_ = true;
  while (in_flight_ < kMaxInFlight && !conn_.rx().empty() && !conn_.closed()) {
    // Take no more than the current message: the rest waits in the connection's queue,
    // where its window holds the asker back.
    size_t want = in_.size() < 2 ? 2 - in_.size() : 2 + size_t(wire::Load16(in_.data())) - in_.size();
    auto piece = conn_.rx().Peek(0, want);
    in_.insert(in_.end(), piece.begin(), piece.end());
    conn_.ConsumeRx(piece.size());
    if (in_.size() < 2) continue;
    size_t length = wire::Load16(in_.data());
    if (length == 0) {
      reading_ = false;
      conn_.Abort();  // no message is empty: this is not DNS
      return;
    }
    if (in_.size() < 2 + length) continue;
    std::vector<uint8_t> message(in_.begin() + 2, in_.end());
    in_.clear();
    ++in_flight_;
    last_activity_ = service_.Now();
    // The owner may answer at once; SendAnswer then finds reading_ set and does not re-enter this
    // loop.
    service_.OnTcpQuery(id_, message);
  }
  reading_ = false;
  MaybeFinish();
}

void DnsTcpSession::SendAnswer(std::span<const uint8_t> message, TimePoint now) {
  if (in_flight_ > 0) --in_flight_;
  last_activity_ = now;
  // An answer too large for the two-byte prefix is discarded, but its in-flight slot was still
  // freed above.
  if (conn_.closed() || message.size() > 0xffff) return MaybeFinish();
  wire::Append16(out_, uint16_t(message.size()));
  out_.insert(out_.end(), message.begin(), message.end());
  WriteOut();
  ReadQuestions();
}

void DnsTcpSession::QuestionDropped(TimePoint now) {
  if (in_flight_ > 0) --in_flight_;
  last_activity_ = now;
  ReadQuestions();
}

void DnsTcpSession::OnTcpWritable() {
  WriteOut();
  MaybeFinish();
}

void DnsTcpSession::WriteOut() {
  if (out_.empty() || conn_.closed()) return;
  size_t n = conn_.Send(out_);
  out_.erase(out_.begin(), out_.begin() + ptrdiff_t(n));
}

void DnsTcpSession::MaybeFinish() {
  if (shut_ || conn_.closed()) return;
  if (conn_.rx_finished() && in_flight_ == 0 && out_.empty()) {
    shut_ = true;
    conn_.Shutdown();
  }
}

std::optional<TimePoint> DnsTcpSession::CheckIdle(TimePoint now, std::chrono::milliseconds idle) {
  if (shut_ || conn_.closed()) return std::nullopt;
  if (in_flight_ > 0 || !out_.empty()) return now + idle;
  // If the session has been quiet for less than `idle`, it is looked at again when that spell
  // would end.
  if (now - last_activity_ < idle) return last_activity_ + idle;
  shut_ = true;
  conn_.Shutdown();
  return std::nullopt;
}

void DnsTcpSession::OnTcpClosed(bool) {
  out_.clear();
  service_.SessionClosed();
}

}  // namespace vexa::engine
