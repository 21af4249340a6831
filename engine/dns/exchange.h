#pragma once
// A question the engine cannot answer itself, sent on to a resolver: one exchange per
// question, with one overall time-out. Each calls `done` exactly once, later, on the
// io_context's thread (never from inside Start) unless cancelled first.
//
//   local:    straight to the local network's resolvers over UDP, or over TCP to retry
//             a truncated answer for an asker that came over TCP (local_exchange.h).
//   upstream: to one resolver through the proxy, over UDP or TCP; the engine makes those
//             (relay/dns_upstream.h) and hands the service a way to start them
//             (DnsServiceConfig::forward_upstream).
//
// The query must already carry the exchange's own id: only an answer with that id, from
// the resolver asked, is accepted (others are ignored, as a spoofed answer would be).
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vexa::engine {

// How a question travels to a resolver: a datagram, or a message framed by its length
// on a stream (RFC 1035 4.2.2, RFC 7766), which carries answers of any size.
enum class DnsTransport { kUdp, kTcp };

class DnsExchange {
 public:
  // The answer, or nullopt and why there is none.
  using Done = std::function<void(std::optional<std::vector<uint8_t>> answer, const std::string& error)>;
  virtual ~DnsExchange() = default;
  virtual void Start() = 0;
  // Ends the exchange without calling `done`; idempotent.
  virtual void Cancel() = 0;
  // The local port its question left from, when it went straight to a resolver (0
  // otherwise): a question from that port coming back into the tunnel is its own.
  virtual uint16_t local_port() const { return 0; }
};

// Whether `reply` answers `query`: the same id, and the QR bit set.
bool AnswersQuery(std::span<const uint8_t> reply, std::span<const uint8_t> query);

// What every kind of exchange has: the query, the overall timer, a buffer for the
// answer and the single call of `done`. A kind closes its sockets in CloseSockets.
class DnsExchangeBase : public DnsExchange, public std::enable_shared_from_this<DnsExchangeBase> {
 public:
  static constexpr size_t kMaxAnswer = 65535;

  DnsExchangeBase(asio::io_context& io, std::vector<uint8_t> query, std::chrono::milliseconds timeout, Done done);
  void Cancel() override;

 protected:
  virtual void CloseSockets() = 0;
  // Starts the overall time-out, which calls TimedOut.
  void ArmOverall();
  // Ends the exchange without an answer; a kind may note what the silence says first.
  virtual void TimedOut() { Finish(std::nullopt, "no answer in time"); }
  // Ends the exchange and posts `done` with the answer or the error (once).
  void Finish(std::optional<std::vector<uint8_t>> answer, const std::string& error);

  // Over a connected stream: sends the query framed by its length and finishes with the
  // answer read back the same way (one that answers another question is an error).
  void AskOverStream(asio::ip::tcp::socket& socket);

  asio::io_context& io_;
  std::vector<uint8_t> query_;
  std::chrono::milliseconds timeout_;
  Done done_;
  asio::steady_timer timer_;
  std::vector<uint8_t> buffer_;
  bool finished_ = false;
};

}  // namespace vexa::engine
