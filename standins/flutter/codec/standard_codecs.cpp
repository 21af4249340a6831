// The standard message and method codecs of the client wrapper, over the wire format.
#include <flutter/standard_message_codec.h>
#include <flutter/standard_method_codec.h>

#include "standins/flutter/codec/wire_codec.h"
#include "standins/flutter/codec/wrapper_log.h"

namespace flutter {
namespace {
// Moves the encoded bytes into the heap-allocated vector that the codec interface returns.
std::unique_ptr<std::vector<uint8_t>> Boxed(std::vector<uint8_t> bytes) {
  return std::make_unique<std::vector<uint8_t>>(std::move(bytes));
}
}  // namespace

const StandardMessageCodec& StandardMessageCodec::GetInstance() {
  // Allocated once and never deleted, so the instance outlives static destruction at exit.
  static const auto* instance = new StandardMessageCodec();
  return *instance;
}

std::unique_ptr<EncodableValue> StandardMessageCodec::DecodeMessageInternal(const uint8_t* binary_message,
                                                                            size_t message_size) const {
  auto value = wire::DecodeValue(binary_message, message_size);
  // A decode failure is logged and reported to the wrapper as nullptr.
  if (!value) {
    internal::LogWrapperMessage(value.error().message);
    return nullptr;
  }
  return std::make_unique<EncodableValue>(std::move(value).value());
}

std::unique_ptr<std::vector<uint8_t>> StandardMessageCodec::EncodeMessageInternal(const EncodableValue& message) const {
  return Boxed(wire::EncodeValue(message));
}

const StandardMethodCodec& StandardMethodCodec::GetInstance() {
  static const auto* instance = new StandardMethodCodec();
  return *instance;
}

std::unique_ptr<MethodCall<EncodableValue>> StandardMethodCodec::DecodeMethodCallInternal(const uint8_t* message,
                                                                                          size_t message_size) const {
  auto call = wire::DecodeCall(message, message_size);
  if (!call) {
    internal::LogWrapperMessage(call.error().message);
    return nullptr;
  }
  // The decoded arguments are moved into a heap value that the MethodCall owns.
  return std::make_unique<MethodCall<EncodableValue>>(call->method,
                                                      std::make_unique<EncodableValue>(std::move(call->arguments)));
}

std::unique_ptr<std::vector<uint8_t>> StandardMethodCodec::EncodeMethodCallInternal(
    const MethodCall<EncodableValue>& method_call) const {
  return Boxed(wire::EncodeCall(method_call.method_name(), method_call.arguments()));
}

std::unique_ptr<std::vector<uint8_t>> StandardMethodCodec::EncodeSuccessEnvelopeInternal(
    const EncodableValue* result) const {
  return Boxed(wire::EncodeSuccess(result));
}

std::unique_ptr<std::vector<uint8_t>> StandardMethodCodec::EncodeErrorEnvelopeInternal(
    const std::string& error_code, const std::string& error_message, const EncodableValue* error_details) const {
  return Boxed(wire::EncodeError(error_code, error_message, error_details));
}

bool StandardMethodCodec::DecodeAndProcessResponseEnvelopeInternal(const uint8_t* response, size_t response_size,
                                                                   MethodResult<EncodableValue>* result) const {
  // An empty response is reported as NotImplemented and is never decoded.
  if (response_size == 0) {
    result->NotImplemented();
    return true;
  }
  auto envelope = wire::DecodeEnvelope(response, response_size);
  if (!envelope) {
    internal::LogWrapperMessage(envelope.error().message);
    // An undecodable envelope is logged and returns false without invoking result.
    return false;
  }
  if (envelope->success) {
    // A null success value is reported through the argument-less Success.
    if (envelope->value.IsNull()) {
      result->Success();
    } else {
      result->Success(envelope->value);
    }
  } else {
    // Null details are passed as nullptr rather than as a pointer to a null value.
    result->Error(envelope->code, envelope->message, envelope->details.IsNull() ? nullptr : &envelope->details);
  }
  return true;
}

}  // namespace flutter
