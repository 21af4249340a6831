#pragma once
// The Wintun adapter as the engine's packet device, over a bound driver API: the loaded
// wintun.dll for the engine (OpenPlatformDevice), or a test's own implementation.
#include <memory>

#include "engine/link/packet_device.h"
#include "common/win/wintun.h"

namespace vexa::engine {

namespace wintun = vexa::wintun;

// Creates the adapter (tunnel type "WireGuard", no fixed GUID) and its session. `api`
// must outlive the device.
vexa::Result<std::unique_ptr<PacketDevice>> OpenWintunDevice(const wintun::Api& api, const DeviceOptions& options);

}  // namespace vexa::engine
