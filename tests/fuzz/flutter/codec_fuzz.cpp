// Any bytes: the decoders never read out of bounds, and whatever decodes re-encodes to
// bytes that decode to the same encoding again (values compared through their bytes,
// so NaN and repeated map keys compare sanely).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "standins/flutter/codec/wire_codec.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void RoundTripValue(const flutter::EncodableValue& value) {
  std::vector<uint8_t> first = flutter::wire::EncodeValue(value);
  auto again = flutter::wire::DecodeValue(first.data(), first.size());
  Check(again.ok());
  Check(flutter::wire::EncodeValue(*again) == first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto value = flutter::wire::DecodeValue(data, size)) RoundTripValue(*value);

  if (auto call = flutter::wire::DecodeCall(data, size)) {
    std::vector<uint8_t> first = flutter::wire::EncodeCall(call->method, &call->arguments);
    auto again = flutter::wire::DecodeCall(first.data(), first.size());
    Check(again.ok() && again->method == call->method);
    Check(flutter::wire::EncodeCall(again->method, &again->arguments) == first);
  }

  if (auto envelope = flutter::wire::DecodeEnvelope(data, size)) {
    std::vector<uint8_t> first =
        envelope->success ? flutter::wire::EncodeSuccess(&envelope->value)
                          : flutter::wire::EncodeError(envelope->code, envelope->message, &envelope->details);
    auto again = flutter::wire::DecodeEnvelope(first.data(), first.size());
    Check(again.ok() && again->success == envelope->success);
  }
  return 0;
}
