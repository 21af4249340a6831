#pragma once
// Routes messages from the UI side to the receivers the host installed per channel, and
// carries each message's one response back.
//
// Response handles are process-wide and never reused: a response for a handle that was
// already answered, or whose router has been destroyed, is refused and logged. That is
// what makes late answers (a worker thread replying after the window closed) harmless.
// Thread safety: SetReceiver and Deliver run on the UI thread; Respond runs on any thread.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <flutter_messenger.h>

namespace flutter::standin {

// Gets the response bytes (empty when nobody handled the message); runs once, on the
// responding thread, possibly after the router is gone: it must own what it uses.
using ResponseSink = std::function<void(std::vector<uint8_t> response)>;

class ChannelRouter {
 public:
  explicit ChannelRouter(FlutterDesktopMessengerRef messenger) : messenger_(messenger) {}
  // Pending responses of this router are dropped: answering them later is refused.
  ~ChannelRouter();
  ChannelRouter(const ChannelRouter&) = delete;
  ChannelRouter& operator=(const ChannelRouter&) = delete;

  // Installs, or with a null callback removes, the receiver of `channel`.
  void SetReceiver(const std::string& channel, FlutterDesktopMessageCallback callback, void* user_data);

  // Hands `message` to the receiver of `channel`; without one, `sink` gets the empty
  // response at once.
  void Deliver(const std::string& channel, const std::vector<uint8_t>& message, ResponseSink sink);

  // Answers the message behind `handle`. False (logged) when the handle is unknown or
  // already answered.
  static bool Respond(const FlutterDesktopMessageResponseHandle* handle, const uint8_t* data, size_t size);

 private:
  struct Receiver {
    FlutterDesktopMessageCallback callback;
    void* user_data;
  };
  FlutterDesktopMessengerRef messenger_;
  std::map<std::string, Receiver> receivers_;
};

}  // namespace flutter::standin
