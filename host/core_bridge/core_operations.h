#pragma once
// The CoreWorker jobs of the "vexaapp/core" channel and the dispatcher that plans and
// queues them. Windows only.
#include <filesystem>
#include <memory>
#include <string_view>

#include "host/core_bridge/core_methods.h"
#include "host/core_bridge/core_reply.h"
#include "host/core_bridge/device_info.h"

namespace vexa::core_bridge {

// Set once, after the first Startup that returned normally; never cleared.
bool CoreStarted();

// %LOCALAPPDATA%\vexaapp\Core (or the temporary folder instead of LOCALAPPDATA). Throws
// std::filesystem::filesystem_error (naming temp_directory_path) when neither is known.
std::filesystem::path CoreDataFolder();

// Computer name, OS version and native architecture of this machine.
DeviceFacts ReadDeviceFacts();

// UI thread: gate, optional export, arguments; answers at once when a check fails,
// otherwise queues the job on the CoreWorker and returns without waiting.
// `args` is null when the call's argument value was not a map.
void DispatchCoreCall(std::string_view method, const ArgSource* args, std::unique_ptr<PendingReply> reply);

// CoreWorker: runs one planned job and replies through the UI task message.
void RunCoreJob(const CoreJob& job, const SharedReply& reply);

}  // namespace vexa::core_bridge
