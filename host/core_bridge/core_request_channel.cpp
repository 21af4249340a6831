/*
 * Binds the "vexaapp/core" Flutter method channel to DispatchCoreCall. HandleCall wraps a map
 * argument in EncodableArgs and the MethodResult in ChannelReply before dispatching. Registration
 * keeps the channel alive in a function-local static.
 */
#include "host/core_bridge/core_request_channel.h"

#include <flutter/encodable_value.h>
#include <flutter/method_channel.h>
#include <flutter/standard_method_codec.h>

#include <memory>

#include "host/core_bridge/core_operations.h"
#include "host/ui_task.h"

namespace vexa::core_bridge {

namespace {

using flutter::EncodableMap;
using flutter::EncodableValue;

// Holds a reference, so it is valid only during HandleCall; DispatchCoreCall copies what a job
// needs before returning. String values come back as views into the map, and other value types
// read as absent.
class EncodableArgs : public ArgSource {
 public:
  explicit EncodableArgs(const EncodableMap& map) : map_(map) {}
  ArgValue Get(std::string_view key) const override {
    // The map is keyed by EncodableValue, so the key is wrapped as a string value; a key stored
    // with another type does not match.
    auto it = map_.find(EncodableValue(std::string(key)));
    if (it == map_.end()) return std::monostate{};
    const EncodableValue& v = it->second;
    if (const auto* b = std::get_if<bool>(&v)) return *b;
    if (const auto* i = std::get_if<int32_t>(&v)) return *i;
    if (const auto* l = std::get_if<int64_t>(&v)) return *l;
    if (const auto* d = std::get_if<double>(&v)) return *d;
    if (const auto* s = std::get_if<std::string>(&v)) return std::string_view(*s);
    return std::monostate{};
  }

 private:
  const EncodableMap& map_;
};

class ChannelReply : public PendingReply {
 public:
  explicit ChannelReply(std::unique_ptr<flutter::MethodResult<EncodableValue>> result) : result_(std::move(result)) {}
  // nullopt answers success with a null value.
  void Success(const std::optional<std::string>& value) override {
    if (value) {
      result_->Success(EncodableValue(*value));
    } else {
      result_->Success();
    }
  }
  void Error(const std::string& code, const std::string& message) override { result_->Error(code, message); }
  void NotImplemented() override { result_->NotImplemented(); }

 private:
  std::unique_ptr<flutter::MethodResult<EncodableValue>> result_;
};

// A function-local static so the channel outlives RegisterCoreRequestChannel; assigning a new one
// destroys the previous channel.
std::unique_ptr<flutter::MethodChannel<EncodableValue>>& ChannelHolder() {
  static std::unique_ptr<flutter::MethodChannel<EncodableValue>> channel;
  return channel;
}

void HandleCall(const flutter::MethodCall<EncodableValue>& call,
                std::unique_ptr<flutter::MethodResult<EncodableValue>> result) {
  const EncodableValue* arguments = call.arguments();
  // Null arguments or a non-map value give a null ArgSource, which the readers treat as every key
  // absent.
  const auto* map = arguments ? std::get_if<EncodableMap>(arguments) : nullptr;
  std::optional<EncodableArgs> args;
  if (map) args.emplace(*map);
  DispatchCoreCall(call.method_name(), args ? &*args : nullptr, std::make_unique<ChannelReply>(std::move(result)));
}

}  // namespace

}  // namespace vexa::core_bridge

void RegisterCoreRequestChannel(flutter::BinaryMessenger* messenger, HWND window) {
  if (messenger == nullptr) return;
  SetUiTaskWindow(window);
  auto channel = std::make_unique<flutter::MethodChannel<flutter::EncodableValue>>(
      messenger, "vexaapp/core", &flutter::StandardMethodCodec::GetInstance());
  channel->SetMethodCallHandler(vexa::core_bridge::HandleCall);
  vexa::core_bridge::ChannelHolder() = std::move(channel);
}
