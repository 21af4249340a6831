#pragma once
// BinaryMessenger over the C messenger of flutter_windows.dll. Owned by FlutterEngine
// on the UI thread; handlers it installs live as long as it does.
#include <map>
#include <memory>
#include <string>

#include <flutter/binary_messenger.h>
#include <flutter_messenger.h>

namespace flutter {

class BinaryMessengerImpl : public BinaryMessenger {
 public:
  explicit BinaryMessengerImpl(FlutterDesktopMessengerRef messenger) : messenger_(messenger) {}
  ~BinaryMessengerImpl() override;
  BinaryMessengerImpl(const BinaryMessengerImpl&) = delete;
  BinaryMessengerImpl& operator=(const BinaryMessengerImpl&) = delete;

  void Send(const std::string& channel, const uint8_t* message, size_t message_size, BinaryReply reply) const override;
  void SetMessageHandler(const std::string& channel, BinaryMessageHandler handler) override;

 private:
  FlutterDesktopMessengerRef messenger_;
  // Stable addresses: the C callbacks get a pointer to the handler as user data.
  std::map<std::string, std::unique_ptr<BinaryMessageHandler>> handlers_;
};

}  // namespace flutter
