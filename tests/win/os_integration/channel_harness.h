#pragma once
// Drives a native channel the way the UI side does: each call is encoded with the
// standard method codec, handed to the handler the channel installed on this messenger,
// and its reply envelope decoded. A test "UI thread" runs UI task messages, so replies
// that workers post come back on the thread that made the call.
#include <windows.h>

#include <flutter/binary_messenger.h>
#include <flutter/encodable_value.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace vexa::osint::testing {

struct Reply {
  enum class Kind { kNone, kSuccess, kError, kNotImplemented };
  Kind kind = Kind::kNone;
  std::optional<flutter::EncodableValue> value;  // the success value, if any
  std::string code, message;
  bool has_details = false;
  DWORD thread = 0;          // the thread that sent the reply
  bool during_call = false;  // sent before the handler returned
  int arrival = 0;           // 1 for the first reply this harness received, 2 for the next, ...
};

struct PendingCall;

class ChannelHarness final : public flutter::BinaryMessenger {
 public:
  // Makes the calling thread the UI thread: a window that runs posted UI tasks.
  ChannelHarness();
  ~ChannelHarness() override;

  void Send(const std::string&, const uint8_t*, size_t, flutter::BinaryReply) const override {}
  void SetMessageHandler(const std::string& channel, flutter::BinaryMessageHandler handler) override;

  // Calls `method` and pumps the UI thread's messages until the reply arrives.
  Reply Call(const std::string& channel, const std::string& method,
             std::unique_ptr<flutter::EncodableValue> arguments = nullptr);

  // The two halves of Call, for several calls in flight at once: Start hands the call to
  // the channel's handler and returns; Await pumps until that call's reply arrived.
  std::shared_ptr<PendingCall> Start(const std::string& channel, const std::string& method,
                                     std::unique_ptr<flutter::EncodableValue> arguments = nullptr);
  Reply Await(const std::shared_ptr<PendingCall>& call);

 private:
  std::map<std::string, flutter::BinaryMessageHandler> handlers_;
  HWND window_ = nullptr;
  std::shared_ptr<int> arrivals_ = std::make_shared<int>(0);  // replies so far (UI thread)
};

// One entry of an argument map; a C string becomes a string value.
struct Entry {
  template <class T>
  Entry(const char* name, T v) : key(name) {
    if constexpr (std::is_convertible_v<T, const char*>) {
      value = flutter::EncodableValue(std::string(v));
    } else {
      value = flutter::EncodableValue(v);
    }
  }
  const char* key;
  flutter::EncodableValue value;
};

flutter::EncodableValue Map(std::initializer_list<Entry> entries);
std::unique_ptr<flutter::EncodableValue> Args(flutter::EncodableValue value);

}  // namespace vexa::osint::testing
