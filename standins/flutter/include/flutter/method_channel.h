#pragma once
// A named channel that carries method calls, encoded with a MethodCodec.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <flutter/binary_messenger.h>
#include <flutter/method_call.h>
#include <flutter/method_codec.h>
#include <flutter/method_result.h>

#include "standins/flutter/codec/wrapper_log.h"

namespace flutter {

template <typename T>
using MethodCallHandler = std::function<void(const MethodCall<T>& call, std::unique_ptr<MethodResult<T>> result)>;

namespace internal {

// The result handed to a method-call handler: encodes the answer and sends it through
// the messenger's reply. A result dropped without an answer sends the empty reply, so
// the caller is never left waiting.
template <typename T>
class EngineMethodResult : public MethodResult<T> {
 public:
  EngineMethodResult(BinaryReply reply, const MethodCodec<T>* codec, std::string channel)
      : reply_(std::move(reply)), codec_(codec), channel_(std::move(channel)) {}
  ~EngineMethodResult() override {
    if (!this->answered() && reply_) {
      LogWrapperMessage("method result on channel " + channel_ +
                        " destroyed without an answer; replying not implemented");
      reply_(nullptr, 0);
    }
  }

 protected:
  void SuccessInternal(const T* result) override { Send(codec_->EncodeSuccessEnvelope(result)); }
  void ErrorInternal(const std::string& code, const std::string& message, const T* details) override {
    Send(codec_->EncodeErrorEnvelope(code, message, details));
  }
  void NotImplementedInternal() override {
    if (reply_) reply_(nullptr, 0);
  }

 private:
  void Send(std::unique_ptr<std::vector<uint8_t>> bytes) {
    if (!reply_) return;
    if (!bytes) {
      LogWrapperMessage("method result on channel " + channel_ + ": the answer could not be encoded");
      reply_(nullptr, 0);
      return;
    }
    reply_(bytes->data(), bytes->size());
  }

  BinaryReply reply_;
  const MethodCodec<T>* codec_;
  std::string channel_;
};

}  // namespace internal

template <typename T>
class MethodChannel {
 public:
  // `messenger` and `codec` must outlive the channel.
  MethodChannel(BinaryMessenger* messenger, const std::string& name, const MethodCodec<T>* codec)
      : messenger_(messenger), name_(name), codec_(codec) {}
  ~MethodChannel() = default;
  MethodChannel(const MethodChannel&) = delete;
  MethodChannel& operator=(const MethodChannel&) = delete;

  const std::string& name() const { return name_; }

  // Sends a call to the UI side; `result`, when given, receives its answer once.
  void InvokeMethod(const std::string& method, std::unique_ptr<T> arguments,
                    std::unique_ptr<MethodResult<T>> result = nullptr) const {
    MethodCall<T> call(method, std::move(arguments));
    std::unique_ptr<std::vector<uint8_t>> message = codec_->EncodeMethodCall(call);
    if (!message) {
      internal::LogWrapperMessage("channel " + name_ + ": method call " + method + " could not be encoded");
      if (result) result->Error("encode_failed", "the method call could not be encoded");
      return;
    }
    if (!result) {
      messenger_->Send(name_, message->data(), message->size(), nullptr);
      return;
    }
    std::shared_ptr<MethodResult<T>> shared_result(std::move(result));
    const MethodCodec<T>* codec = codec_;
    std::string channel = name_;
    messenger_->Send(name_, message->data(), message->size(),
                     [shared_result, codec, channel](const uint8_t* reply, size_t reply_size) {
                       if (reply_size == 0) {
                         shared_result->NotImplemented();
                         return;
                       }
                       if (!codec->DecodeAndProcessResponseEnvelope(reply, reply_size, shared_result.get())) {
                         internal::LogWrapperMessage("channel " + channel + ": reply is not a valid envelope");
                         shared_result->Error("invalid_reply", "the reply is not a valid envelope");
                       }
                     });
  }

  // Installs the handler of incoming calls; an empty handler removes it. Undecodable
  // calls are logged and answered with the empty (not implemented) reply.
  void SetMethodCallHandler(MethodCallHandler<T> handler) const {
    if (!handler) {
      messenger_->SetMessageHandler(name_, nullptr);
      return;
    }
    const MethodCodec<T>* codec = codec_;
    std::string channel = name_;
    messenger_->SetMessageHandler(name_, [handler = std::move(handler), codec, channel](
                                             const uint8_t* message, size_t message_size, BinaryReply reply) {
      std::unique_ptr<MethodCall<T>> call = codec->DecodeMethodCall(message, message_size);
      if (!call) {
        internal::LogWrapperMessage("channel " + channel + ": message is not a valid method call");
        if (reply) reply(nullptr, 0);
        return;
      }
      handler(*call, std::make_unique<internal::EngineMethodResult<T>>(std::move(reply), codec, channel));
    });
  }

 private:
  BinaryMessenger* messenger_;
  std::string name_;
  const MethodCodec<T>* codec_;
};

}  // namespace flutter
