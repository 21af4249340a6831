/*
 * Adapts C++ message handlers and reply functions to the C messenger's function-pointer callbacks.
 * Incoming messages pass through ForwardToHandler, which wraps the response handle in a shared
 * ReplyOnce, so the handler's reply sends at most once and the empty response goes out if every
 * copy is dropped unanswered. An outgoing message with a reply heap-allocates a PendingReply,
 * which ForwardReply adopts and frees when the response arrives.
 */
#include "standins/flutter/wrapper/binary_messenger_impl.h"

#include <atomic>

#include "standins/flutter/codec/wrapper_log.h"

namespace flutter {
namespace {

// Guarantees one response per incoming message: a second reply is refused and logged,
// and a reply function dropped without answering sends the empty response.
class ReplyOnce {
 public:
  ReplyOnce(FlutterDesktopMessengerRef messenger, const FlutterDesktopMessageResponseHandle* handle,
            std::string channel)
      : messenger_(messenger), handle_(handle), channel_(std::move(channel)) {}
  // Runs when the last copy of the reply lambda goes away; if nothing was sent, the empty response
  // still gives the message its one answer.
  ~ReplyOnce() {
    if (!sent_.load()) {
      internal::LogWrapperMessage("message on channel " + channel_ + " dropped without a reply; replying empty");
      FlutterDesktopMessengerSendResponse(messenger_, handle_, nullptr, 0);
    }
  }
  void Send(const uint8_t* data, size_t size) {
    // exchange makes the check and the mark a single step, so two threads replying at once still
    // send only once.
    if (sent_.exchange(true)) {
      internal::LogWrapperMessage("second reply to a message on channel " + channel_ + " refused");
      return;
    }
    FlutterDesktopMessengerSendResponse(messenger_, handle_, data, size);
  }

 private:
  FlutterDesktopMessengerRef messenger_;
  const FlutterDesktopMessageResponseHandle* handle_;
  std::string channel_;
  std::atomic<bool> sent_{false};
};

void ForwardToHandler(FlutterDesktopMessengerRef messenger, const FlutterDesktopMessage* message, void* user_data) {
  auto* handler = static_cast<BinaryMessageHandler*>(user_data);
  auto once = std::make_shared<ReplyOnce>(messenger, message->response_handle, message->channel);
  BinaryReply reply = [once](const uint8_t* data, size_t size) { once->Send(data, size); };
  (*handler)(message->message, message->message_size, std::move(reply));
}

struct PendingReply {
  BinaryReply reply;
};

void ForwardReply(const uint8_t* data, size_t size, void* user_data) {
  // Takes ownership back from the raw user data, so the PendingReply is freed right after its
  // reply runs.
  std::unique_ptr<PendingReply> pending(static_cast<PendingReply*>(user_data));
  pending->reply(data, size);
}

}  // namespace

BinaryMessengerImpl::~BinaryMessengerImpl() {
  for (const auto& [channel, handler] : handlers_) {
    FlutterDesktopMessengerSetCallback(messenger_, channel.c_str(), nullptr, nullptr);
  }
}

void BinaryMessengerImpl::Send(const std::string& channel, const uint8_t* message, size_t message_size,
                               BinaryReply reply) const {
  if (!reply) {
    FlutterDesktopMessengerSend(messenger_, channel.c_str(), message, message_size);
    return;
  }
  auto pending = std::make_unique<PendingReply>(PendingReply{std::move(reply)});
  if (FlutterDesktopMessengerSendWithReply(messenger_, channel.c_str(), message, message_size, ForwardReply,
                                           pending.get())) {
    pending.release();  // ForwardReply owns it now
    return;
  }
  // Ownership was not released, so ForwardReply will not get this PendingReply; the reply runs
  // here with no data instead.
  internal::LogWrapperMessage("message on channel " + channel + " could not be sent");
  pending->reply(nullptr, 0);
}

void BinaryMessengerImpl::SetMessageHandler(const std::string& channel, BinaryMessageHandler handler) {
  if (!handler) {
    FlutterDesktopMessengerSetCallback(messenger_, channel.c_str(), nullptr, nullptr);
    handlers_.erase(channel);
    return;
  }
  auto owned = std::make_unique<BinaryMessageHandler>(std::move(handler));
  // The new callback is installed before the map slot is replaced, so any earlier handler for this
  // channel is freed only after the C side points at the new one.
  FlutterDesktopMessengerSetCallback(messenger_, channel.c_str(), ForwardToHandler, owned.get());
  handlers_[channel] = std::move(owned);
}

}  // namespace flutter
