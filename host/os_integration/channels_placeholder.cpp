/*
 * Each entry point takes its arguments and does nothing. The restore returns true, which means
 * nothing was left to restore.
 */
#include "host/os_integration/channels.h"

// Placeholder until the OS-integration channels land.
void RegisterSystemProxyChannel(flutter::BinaryMessenger*) {}
void RegisterDesktopLaunchChannel(flutter::BinaryMessenger*) {}
void RegisterVpnTunnelChannel(flutter::BinaryMessenger*) {}
void ClearSystemProxyOnLaunch() {}
bool RestoreSystemProxyIfBackedUp() { return true; }
