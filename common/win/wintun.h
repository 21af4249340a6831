#pragma once
// The one binding of the Wintun driver: our declarations of its documented C API, bound
// by name from wintun.dll. The library is loaded once per process, by its full path in
// the folder of the running executable (never through PATH or the current directory),
// and the libraries it imports come from the system folder only. It stays loaded for
// the life of the process once bound. The engine's packet device and the service's
// probe and LUID lookup all go through Load().
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/win/unique_handle.h"

namespace vexa::wintun {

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

// The bound API, or why it could not be bound ("load wintun.dll: ..."); the first
// call's outcome is kept and returned to every later caller. Thread-safe.
vexa::Result<const Api*> Load();

// An adapter; closing one that this process created removes it from the system.
using UniqueAdapter = win::UniqueOwner<win::BoundCloseTraits<AdapterHandle, void>>;
// A session on an adapter; ended before its adapter is closed.
using UniqueSession = win::UniqueOwner<win::BoundCloseTraits<SessionHandle, void>>;

inline UniqueAdapter OwnAdapter(const Api& api, AdapterHandle adapter) {
  return UniqueAdapter(adapter, {api.CloseAdapter});
}
inline UniqueSession OwnSession(const Api& api, SessionHandle session) {
  return UniqueSession(session, {api.EndSession});
}

// The LUID of an existing adapter called `name` (opened, read and closed again);
// nullopt when there is none or its LUID is 0.
std::optional<uint64_t> ExistingAdapterLuid(const Api& api, const std::wstring& name);

// The tunnel type and ring size the engine uses; the service's probe uses the same.
inline constexpr const wchar_t* kTunnelType = L"WireGuard";
inline constexpr DWORD kRingCapacity = 0x800000;

}  // namespace vexa::wintun
