#include "engine/dns/exchange.h"

#include <asio/post.hpp>

namespace vexatun {

bool AnswersQuery(std::span<const uint8_t> reply, std::span<const uint8_t> query) {
  return reply.size() >= 12 && query.size() >= 2 && reply[0] == query[0] && reply[1] == query[1] && (reply[2] & 0x80);
}

DnsExchangeBase::DnsExchangeBase(asio::io_context& io, std::vector<uint8_t> query, std::chrono::milliseconds timeout,
                                 Done done)
    : io_(io), query_(std::move(query)), timeout_(timeout), done_(std::move(done)), timer_(io),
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
    if (!ec) self->Finish(std::nullopt, "no answer in time");
  });
}

void DnsExchangeBase::Finish(std::optional<std::vector<uint8_t>> answer, const std::string& error) {
  if (finished_) return;
  Cancel();
  // Never from inside Start: the owner may not have recorded the exchange yet.
  asio::post(io_, [done = std::move(done_), answer = std::move(answer), error] { done(answer, error); });
}

}  // namespace vexatun
