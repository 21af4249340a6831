#pragma once
// One DNS-over-TCP connection (RFC 7766) that the engine serves itself: the stack's
// TcpConnection on one side, the DnsService on the other. Questions arrive framed by a
// two-byte length; each goes to the service, whose answers come back (in any order)
// framed the same way. At most kMaxInFlight questions are open at once (reading waits
// meanwhile, which the window passes on to the asker). The session ends with a FIN once
// the asker has finished and every answer is out, or after an idle spell.
// Owned by the DnsService, which it reaches through DnsSessionOwner; stack thread only.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/base/clock.h"
#include "engine/tcp/connection.h"

namespace vexa::engine {

// What a session asks of the service that owns it.
class DnsSessionOwner {
 public:
  virtual TimePoint Now() const = 0;
  // A question that arrived on session `session`; its answer comes back by SendAnswer.
  virtual void OnTcpQuery(uint64_t session, std::span<const uint8_t> message) = 0;
  // A session's connection closed: it may be removed.
  virtual void SessionClosed() = 0;

 protected:
  ~DnsSessionOwner() = default;
};

class DnsTcpSession final : public TcpListener {
 public:
  static constexpr size_t kMaxInFlight = 16;

  DnsTcpSession(DnsSessionOwner& service, uint64_t id, const FlowKey& key, const TcpSegment& syn,
                const TcpConfig& config, uint32_t isn, TcpOutput& out);

  TcpConnection& conn() { return conn_; }
  void Open(TimePoint now);
  // An answer to one of this session's questions.
  void SendAnswer(std::span<const uint8_t> message, TimePoint now);
  // One question ended without an answer to send (it was dropped).
  void QuestionDropped(TimePoint now);
  // Closes the session once it has been idle for `idle`; returns when to look again.
  std::optional<TimePoint> CheckIdle(TimePoint now, std::chrono::milliseconds idle);
  bool finished() const { return conn_.closed(); }

  // TcpListener
  void OnTcpReadable() override;
  void OnTcpWritable() override;
  void OnTcpClosed(bool reset) override;

 private:
  void ReadQuestions();
  void WriteOut();
  void MaybeFinish();

  DnsSessionOwner& service_;
  uint64_t id_;
  TcpConnection conn_;
  std::vector<uint8_t> in_;   // bytes of the question being received
  std::vector<uint8_t> out_;  // framed answers waiting for send space
  size_t in_flight_ = 0;
  TimePoint last_activity_{};
  bool shut_ = false;
  bool reading_ = false;  // inside ReadQuestions: answers given meanwhile do not recurse
};

}  // namespace vexa::engine
