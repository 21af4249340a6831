/*
 * Declares the method codec whose calls, success envelopes and error envelopes carry
 * EncodableValue payloads. Callers reach it only through GetInstance, and its encode and decode
 * overrides are protected, so the public MethodCodec interface is the way in.
 */
#pragma once
// The standard method codec: method calls and result envelopes over the standard
// message codec's values.
#include <flutter/encodable_value.h>
#include <flutter/method_codec.h>

namespace flutter {

class StandardMethodCodec : public MethodCodec<EncodableValue> {
 public:
  // The process-wide instance; never destroyed.
  static const StandardMethodCodec& GetInstance();

 protected:
  std::unique_ptr<MethodCall<EncodableValue>> DecodeMethodCallInternal(const uint8_t* message,
                                                                       size_t message_size) const override;
  std::unique_ptr<std::vector<uint8_t>> EncodeMethodCallInternal(
      const MethodCall<EncodableValue>& method_call) const override;
  std::unique_ptr<std::vector<uint8_t>> EncodeSuccessEnvelopeInternal(const EncodableValue* result) const override;
  std::unique_ptr<std::vector<uint8_t>> EncodeErrorEnvelopeInternal(const std::string& error_code,
                                                                    const std::string& error_message,
                                                                    const EncodableValue* error_details) const override;
  // Decodes a response envelope and reports its success or error to result; the bool tells whether
  // the bytes could be decoded at all.
  bool DecodeAndProcessResponseEnvelopeInternal(const uint8_t* response, size_t response_size,
                                                MethodResult<EncodableValue>* result) const override;
};

}  // namespace flutter
