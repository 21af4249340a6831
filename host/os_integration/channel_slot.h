#pragma once
// The process-wide holders of the host's native channels. Each channel object lives
// until the process ends; registering again destroys the earlier one and replaces it.
// Used on the UI thread only.
#include <flutter/binary_messenger.h>
#include <flutter/encodable_value.h>
#include <flutter/method_channel.h>

#include <memory>

namespace vexa::osint {

using HostChannel = flutter::MethodChannel<flutter::EncodableValue>;
using HostCall = flutter::MethodCall<flutter::EncodableValue>;
using HostResult = std::unique_ptr<flutter::MethodResult<flutter::EncodableValue>>;

// Creates `name` on `messenger` with the standard method codec, keeps it in `slot` and
// installs `handler`. Does nothing without a messenger.
void InstallHostChannel(std::unique_ptr<HostChannel>& slot, flutter::BinaryMessenger* messenger, const char* name,
                        flutter::MethodCallHandler<flutter::EncodableValue> handler);

}  // namespace vexa::osint
