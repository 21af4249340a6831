// Feeds arbitrary bytes to the DNS message parser and what depends on it: nothing may
// crash, read out of bounds or loop, and whatever parses must write back to a message
// that parses to the same thing.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/dns/mapping.h"
#include "engine/dns/message.h"
#include "engine/dns/names.h"

using namespace vexa::engine;

namespace {
void Check(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  auto cut = dns::FitForUdp(bytes, 512);
  Check(cut.size() <= size && (size <= 512 || cut.size() <= 512));
  auto m = dns::ParseMessage(bytes);
  if (!m) return 0;
  for (const auto& q : m->questions) {
    std::string canonical = dns::Canonical(q.name);
    (void)dns::RouteQuestion(q.name, q.type, q.klass, &DnsMapping::InRange);
    if (auto p = dns::ParseReverseName(canonical)) Check(p->bits <= int(p->address.size()) * 8);
    Check(dns::EncodeName(q.name).ok());
  }
  (void)dns::UdpPayloadLimit(*m);
  auto written = dns::WriteMessage(*m);
  Check(written.ok());
  auto again = dns::ParseMessage(*written);
  Check(again.ok());
  Check(again->header.id == m->header.id && again->header.flags == m->header.flags);
  Check(again->questions == m->questions && again->answers == m->answers && again->authority == m->authority &&
        again->additional == m->additional);
  return 0;
}
