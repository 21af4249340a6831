#pragma once
// Sends and receives raw messages on named channels.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace flutter {

// Answers one incoming message. Call it at most once; an empty reply (null, 0) means
// that nobody handled the message.
using BinaryReply = std::function<void(const uint8_t* reply, size_t reply_size)>;

// Handles one incoming message; `reply` must be called exactly once, now or later and
// from any thread.
using BinaryMessageHandler = std::function<void(const uint8_t* message, size_t message_size, BinaryReply reply)>;

class BinaryMessenger {
 public:
  virtual ~BinaryMessenger() = default;

  // Sends `message` to the UI side on `channel`. `reply`, when given, receives the
  // answer exactly once (an empty answer when the UI side has no handler).
  virtual void Send(const std::string& channel, const uint8_t* message, size_t message_size,
                    BinaryReply reply = nullptr) const = 0;

  // Installs (or, with an empty handler, removes) the handler of `channel`.
  virtual void SetMessageHandler(const std::string& channel, BinaryMessageHandler handler) = 0;
};

}  // namespace flutter
