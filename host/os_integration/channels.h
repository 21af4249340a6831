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
// was left to restore or the restore succeeded.
bool RestoreSystemProxyIfBackedUp();
