/*
 * Holds what every DNS exchange shares: a match check on replies, the overall timer, a finish that
 * cancels and posts the callback once, and a length-framed query over TCP. Every asynchronous
 * handler holds a shared_ptr to the exchange, so the exchange outlives its pending operations.
 * Each handler checks finished_ first, so work arriving after Cancel or Finish is dropped.
 */
#include "engine/dns/exchange.h"

#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "engine/header/wire.h"

namespace vexa::engine {

bool AnswersQuery(std::span<const uint8_t> reply, std::span<const uint8_t> query) {
  // A reply must be at least a 12-byte header, its first two bytes (the id) must equal the
  // query's, and the top bit of byte 2 (QR) must mark it as a response.
  return reply.size() >= 12 && query.size() >= 2 && reply[0] == query[0] && reply[1] == query[1] && (reply[2] & 0x80);
}

DnsExchangeBase::DnsExchangeBase(asio::io_context& io, std::vector<uint8_t> query, std::chrono::milliseconds timeout,
                                 Done done)
    : io_(io),
      query_(std::move(query)),
      timeout_(timeout),
      done_(std::move(done)),
      timer_(io),
      buffer_(kMaxAnswer + 300) {}

void DnsExchangeBase::Cancel() {
  if (finished_) return;
  finished_ = true;
  timer_.cancel();
  CloseSockets();
}

void DnsExchangeBase::ArmOverall() {
  timer_.expires_after(timeout_);
  timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    if (!ec && !self->finished_) self->TimedOut();
  });
}

void DnsExchangeBase::Finish(std::optional<std::vector<uint8_t>> answer, const std::string& error) {
  if (finished_) return;
  // Cancel sets finished_ first, so handlers still pending return without acting.
  Cancel();
  // Never from inside Start: the owner may not have recorded the exchange yet.
  asio::post(io_, [done = std::move(done_), answer = std::move(answer), error] { done(answer, error); });
}

void DnsExchangeBase::AskOverStream(asio::ip::tcp::socket& socket) {
  auto framed = std::make_shared<std::vector<uint8_t>>();
  framed->reserve(2 + query_.size());
  // The stream framing puts the query's length in two bytes before it.
  wire::Append16(*framed, uint16_t(query_.size()));
  framed->insert(framed->end(), query_.begin(), query_.end());
  auto self = shared_from_this();
  // framed is captured so that its bytes live until the write completes.
  asio::async_write(socket, asio::buffer(*framed), [self, framed, &socket](const asio::error_code& ec, size_t) {
    if (self->finished_) return;
    if (ec) return self->Finish(std::nullopt, "send: " + ec.message());
    asio::async_read(socket, asio::buffer(self->buffer_.data(), 2),
                     [self, &socket](const asio::error_code& ec, size_t) {
                       if (self->finished_) return;
                       if (ec) return self->Finish(std::nullopt, "read: " + ec.message());
                       // The length prefix is read into the answer buffer, and the answer itself
                       // then overwrites it from the start.
                       size_t length = wire::Load16(self->buffer_.data());
                       asio::async_read(socket, asio::buffer(self->buffer_.data(), length),
                                        [self, length](const asio::error_code& ec, size_t) {
                                          if (self->finished_) return;
                                          if (ec) return self->Finish(std::nullopt, "read: " + ec.message());
                                          std::span<const uint8_t> answer(self->buffer_.data(), length);
                                          if (!AnswersQuery(answer, self->query_))
                                            return self->Finish(std::nullopt, "an answer to another question");
                                          self->Finish(std::vector<uint8_t>(answer.begin(), answer.end()), "");
                                        });
                     });
  });
}

}  // namespace vexa::engine
