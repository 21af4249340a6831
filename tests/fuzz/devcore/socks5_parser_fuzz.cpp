// The SOCKS5 parsers of the development core against arbitrary client bytes: no crash,
// no read past the input, and a parse that says "done" consumed what it claims.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>

#include "standins/core/socks5_protocol.h"

using namespace vexa::devcore;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  auto greeting = ParseGreeting(bytes);
  if (greeting.status == ParseStatus::kDone && greeting.consumed > size) std::abort();
  auto request = ParseRequest(bytes);
  if (request.status == ParseStatus::kDone) {
    if (request.consumed > size) std::abort();
    // A parsed address must encode back to the bytes it came from.
    auto reply = BuildReply(ReplyCode::kSucceeded, request.address);
    if (reply.size() != request.consumed || !std::equal(reply.begin() + 3, reply.end(), data + 3)) std::abort();
  }
  if (auto datagram = ParseUdpDatagram(bytes)) {
    // The payload is everything after the header, and the header the relay would write
    // for the parsed address is the one received, byte for byte (RSV, FRAG 0, address).
    auto header = BuildUdpHeader(datagram->address);
    if (header.size() > size || datagram->payload.data() != data + header.size() ||
        datagram->payload.size() != size - header.size() || !std::equal(header.begin(), header.end(), data)) {
      std::abort();
    }
  }
  return 0;
}
