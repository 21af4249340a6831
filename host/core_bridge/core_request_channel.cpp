#include "host/core_bridge/core_request_channel.h"

#include "host/ui_task.h"

// Placeholder until the core bridge lands: only wires the UI task window.
void RegisterCoreRequestChannel(flutter::BinaryMessenger*, HWND window) { SetUiTaskWindow(window); }
