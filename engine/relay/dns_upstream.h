#pragma once
// The DNS questions the engine relays to the upstream resolver through the proxy (what
// DnsServiceConfig::forward_upstream starts; see dns/exchange.h for what every exchange
// promises):
//
// - Over UDP, through one UDP ASSOCIATE (RFC 1928 7) that all questions share: opened
//   with the first question and kept, so that a question costs a datagram each way
//   instead of a connection, a greeting and an association of its own (three round
//   trips more through a distant proxy). Questions asked while it opens wait for it.
//   It is opened again when it breaks: when the proxy closes its control connection
//   (questions sent on it go again on the new one, once), or when two questions in a
//   row went unanswered on it and nothing came back since (a proxy that dropped the
//   association without a word). Answers are matched by id (the DNS service gives
//   every question under way an id of its own), by the resolver they come from and by
//   the relay they arrive from.
// - Over TCP, through a CONNECT to the resolver's port per question, the message framed
//   by its length (RFC 7766): for askers that came over TCP (a truncated answer sends
//   them there), and for every question while the proxy refuses UDP ASSOCIATE (the
//   refusal that makes new UDP flows wait, RelayContext::UdpRefusing); a question whose
//   association could not be opened goes this way too.
//
// Owned by ProxyRelays; stack thread only. Exchanges may outlive it: they reach the
// association only through a weak pointer.
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/dns/exchange.h"
#include "engine/header/ip_address.h"

namespace vexa::engine {

class RelayContext;

class DnsUpstream {
 public:
  explicit DnsUpstream(RelayContext& relays);
  ~DnsUpstream();
  DnsUpstream(const DnsUpstream&) = delete;
  DnsUpstream& operator=(const DnsUpstream&) = delete;

  // An exchange for `query` (carrying the service's id for it) with `upstream`.
  std::shared_ptr<DnsExchange> Exchange(const Endpoint& upstream, DnsTransport transport, std::vector<uint8_t> query,
                                        std::chrono::milliseconds timeout, DnsExchange::Done done);
  // Closes the shared association (the engine stops); idempotent.
  void Close();

  // Tests: associations opened so far, and whether one stands now.
  uint64_t associations_opened() const;
  bool associated() const;

  class Association;
  class Question;

 private:
  RelayContext& relays_;
  std::shared_ptr<Association> association_;
};

}  // namespace vexa::engine
