#pragma once
// The "vexaapp/core" method channel.
#include <windows.h>

namespace flutter {
class BinaryMessenger;
}

// Creates the channel on `messenger` and remembers `window` as the UI task window.
void RegisterCoreRequestChannel(flutter::BinaryMessenger* messenger, HWND window);
