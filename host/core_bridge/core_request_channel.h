#pragma once
// The "vexaapp/core" method channel.
#include <windows.h>

namespace flutter {
class BinaryMessenger;
}

// Called once by the main window's creation. Does nothing for a null messenger.
// Otherwise remembers `window` as the UI task window (replies come back through it),
// creates the channel "vexaapp/core" with the standard method codec and installs the
// dispatcher. A second call replaces (and destroys) the first channel.
void RegisterCoreRequestChannel(flutter::BinaryMessenger* messenger, HWND window);
