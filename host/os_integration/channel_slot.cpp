/*
 * Builds a channel with the standard codec into a slot the caller holds. Assigning the slot
 * destroys any earlier channel, and then the handler is installed on the new one.
 */
#include "host/os_integration/channel_slot.h"

#include <flutter/standard_method_codec.h>

namespace vexa::osint {

void InstallHostChannel(std::unique_ptr<HostChannel>& slot, flutter::BinaryMessenger* messenger, const char* name,
                        flutter::MethodCallHandler<flutter::EncodableValue> handler) {
  if (messenger == nullptr) return;
  slot = std::make_unique<HostChannel>(messenger, name, &flutter::StandardMethodCodec::GetInstance());
  slot->SetMethodCallHandler(std::move(handler));
}

}  // namespace vexa::osint
