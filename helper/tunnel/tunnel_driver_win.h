#pragma once
// The part of the tunnel driver's documented C API that the routing code uses: open an
// adapter by name, read its LUID, close it. Declared here from the driver's public
// documentation and loaded by name from wintun.dll in the service's own folder only.
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"

namespace helper::tunnel {

struct TunnelDriverAdapter;  // opaque WINTUN_ADAPTER_HANDLE target
typedef TunnelDriverAdapter*(WINAPI TunnelDriverOpenAdapterFn)(LPCWSTR name);
typedef void(WINAPI TunnelDriverCloseAdapterFn)(TunnelDriverAdapter* adapter);
typedef void(WINAPI TunnelDriverGetAdapterLuidFn)(TunnelDriverAdapter* adapter, uint64_t* luid);

// The driver's LUID for the adapter called `name`; nullopt when the library is missing,
// no adapter has that name, or its LUID is 0.
std::optional<uint64_t> TunnelDriverAdapterLuid(const std::string& name);

// Whether wintun.dll and the three functions could be bound (the error otherwise).
vexa::Status TunnelDriverAvailable();

}  // namespace helper::tunnel
