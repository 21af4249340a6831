/*
 * Keeps one Channel per registrar, holding its name and method table, and installs OnMessage as
 * the C callback with that Channel as user data. OnMessage decodes a call, runs the method of that
 * name and answers with a success envelope, or with the empty response when decoding fails or no
 * method matches. The registrar's destruction handler erases the entry.
 */
#include "standins/plugins/common/plugin_channel.h"

#include <memory>
#include <utility>

#include "standins/flutter/codec/wire_codec.h"
#include "standins/flutter/codec/wrapper_log.h"

namespace vexa::plugins {
namespace {

struct Channel {
  std::string name;
  std::map<std::string, PluginMethod> methods;
};

// The channels of this library, per registrar: freed when the registrar goes.
std::map<FlutterDesktopPluginRegistrarRef, std::unique_ptr<Channel>>& Channels() {
  // Allocated and never deleted, so the map stays usable during static destruction in any order.
  static auto* channels = new std::map<FlutterDesktopPluginRegistrarRef, std::unique_ptr<Channel>>();
  return *channels;
}

void OnMessage(FlutterDesktopMessengerRef messenger, const FlutterDesktopMessage* message, void* user_data) {
  auto* channel = static_cast<Channel*>(user_data);
  auto call = flutter::wire::DecodeCall(message->message, message->message_size);
  if (!call) {
    flutter::internal::LogWrapperMessage(channel->name + ": " + call.error().message);
    FlutterDesktopMessengerSendResponse(messenger, message->response_handle, nullptr, 0);
    return;
  }
  auto method = channel->methods.find(call->method);
  if (method == channel->methods.end()) {
    FlutterDesktopMessengerSendResponse(messenger, message->response_handle, nullptr, 0);
    return;
  }
  // Methods return a value and never an error, so every known method is answered as a success.
  flutter::EncodableValue result = method->second(call->arguments);
  std::vector<uint8_t> reply = flutter::wire::EncodeSuccess(&result);
  FlutterDesktopMessengerSendResponse(messenger, message->response_handle, reply.data(), reply.size());
}

// Erasing frees the Channel whose address was the callback's user data.
void OnRegistrarDestroyed(FlutterDesktopPluginRegistrarRef registrar) { Channels().erase(registrar); }

}  // namespace

void RegisterPluginChannel(FlutterDesktopPluginRegistrarRef registrar, const std::string& channel,
                           std::map<std::string, PluginMethod> methods) {
  if (!registrar) return;
  auto owned = std::make_unique<Channel>(Channel{channel, std::move(methods)});
  FlutterDesktopMessengerSetCallback(FlutterDesktopPluginRegistrarGetMessenger(registrar), channel.c_str(), OnMessage,
                                     owned.get());
  FlutterDesktopPluginRegistrarSetDestructionHandler(registrar, OnRegistrarDestroyed);
  Channels()[registrar] = std::move(owned);
}

}  // namespace vexa::plugins
