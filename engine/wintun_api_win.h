#pragma once
// Our declarations of the Wintun driver's documented C API, bound by name from
// wintun.dll, which is loaded from the program's own folder only (never through PATH).
// The DLL stays loaded for the life of the process once bound.
#include <windows.h>

#include "common/error.h"
#include "common/win_error.h"

namespace vexatun::wintun {

using AdapterHandle = struct Adapter_*;
using SessionHandle = struct Session_*;

struct Api {
  AdapterHandle(WINAPI* CreateAdapter)(LPCWSTR name, LPCWSTR tunnel_type, const GUID* requested_guid);
  AdapterHandle(WINAPI* OpenAdapter)(LPCWSTR name);
  void(WINAPI* CloseAdapter)(AdapterHandle adapter);
  void(WINAPI* GetAdapterLUID)(AdapterHandle adapter, ULONG64* luid);  // NET_LUID is one 64-bit value
  SessionHandle(WINAPI* StartSession)(AdapterHandle adapter, DWORD capacity);
  void(WINAPI* EndSession)(SessionHandle session);
  HANDLE(WINAPI* GetReadWaitEvent)(SessionHandle session);
  BYTE*(WINAPI* ReceivePacket)(SessionHandle session, DWORD* size);
  void(WINAPI* ReleaseReceivePacket)(SessionHandle session, const BYTE* packet);
  BYTE*(WINAPI* AllocateSendPacket)(SessionHandle session, DWORD size);
  void(WINAPI* SendPacket)(SessionHandle session, const BYTE* packet);
};

// The bound API, or why it could not be bound ("load wintun.dll: ...").
vexa::Result<const Api*> Load();

// The tunnel type and ring size the engine uses; the service's probe uses the same.
inline constexpr const wchar_t* kTunnelType = L"WireGuard";
inline constexpr DWORD kRingCapacity = 0x800000;

}  // namespace vexatun::wintun
