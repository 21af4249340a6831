#pragma once
// The standard message codec: EncodableValue <-> the standard binary wire format.
#include <flutter/encodable_value.h>
#include <flutter/message_codec.h>

namespace flutter {

class StandardMessageCodec : public MessageCodec<EncodableValue> {
 public:
  // The process-wide instance; never destroyed.
  static const StandardMessageCodec& GetInstance();

 protected:
  std::unique_ptr<EncodableValue> DecodeMessageInternal(const uint8_t* binary_message,
                                                        size_t message_size) const override;
  std::unique_ptr<std::vector<uint8_t>> EncodeMessageInternal(const EncodableValue& message) const override;
};

}  // namespace flutter
