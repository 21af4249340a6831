#pragma once
// The host's OS-integration method channels and the proxy clean-ups the start-up and
// the main window call.
namespace flutter {
class BinaryMessenger;
}

void RegisterSystemProxyChannel(flutter::BinaryMessenger* messenger);    // "vexaapp/system_proxy"
void RegisterDesktopLaunchChannel(flutter::BinaryMessenger* messenger);  // "vexaapp/desktop_launch"
void RegisterVpnTunnelChannel(flutter::BinaryMessenger* messenger);      // "vexaapp/vpn_tunnel"

// Schedules the launch-time proxy clean-up on a thread of its own; returns at once.
void ClearSystemProxyOnLaunch();

// Restores the user's backed-up proxy settings if a backup exists; true when nothing
// was left to restore or the restore succeeded. Runs on the calling thread: callers
// outside the store's worker use the three below.
bool RestoreSystemProxyIfBackedUp();

// The main window is being destroyed (also at the start of its creation): restores the
// user's settings behind everything the store was asked before, and waits for that
// (bounded; a restore that has not run by then is logged and left to the next launch).
void RestoreSystemProxyAtClose();

// The Windows session ends (WM_ENDSESSION): the same restore, after which the store
// refuses to point the proxy at the core again; Windows may end the process at any time
// after this returns.
void RestoreSystemProxyAtSessionEnd();

// Start-up gives up before any window: lets the store finish what it was asked (the
// launch clean-up), bounded, so that the process does not end in the middle of it.
void FinishProxyStoreWork();
