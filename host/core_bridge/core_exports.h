#pragma once
// The core library's exports as the host calls them (plain C calling convention).
// Result texts are allocated by the core and given back through FreeCString.
#include <windows.h>

#include <atomic>
#include <cstdint>

namespace vexa::core_bridge {

extern "C" {
using StartupFn = void (*)(const char* data_folder, const char* device_info);
using RequestFn = char* (*)(const char* method, const char* path, const char* body);
using TextArgFn = char* (*)(const char* text);
using NoArgFn = char* (*)();
using ConnectFn = char* (*)(const char* tag, const char* mode, int32_t port);
using FreeCStringFn = void (*)(char* text);
using SetAllowLanFn = char* (*)(int32_t allow);
}

// Process-wide table filled by LoadCoreLibrary. A non-null module means every required
// entry is valid; optional entries may be null. Never unloaded once set. Entries are
// written before the module, and the module before the core started flag is set, so
// readers on other threads that saw the flag set need no lock.
struct CoreExports {
  // required
  StartupFn Startup = nullptr;
  RequestFn Request = nullptr;
  TextArgFn SetAccessToken = nullptr;
  NoArgFn GetAppData = nullptr;
  NoArgFn ForceGetAppData = nullptr;
  ConnectFn Connect = nullptr;
  FARPROC SetTagAndMode = nullptr;  // resolved, never called
  NoArgFn Stop = nullptr;
  NoArgFn GetState = nullptr;
  TextArgFn ProbeServerLatency = nullptr;
  FreeCStringFn FreeCString = nullptr;
  // optional
  NoArgFn GetCachedAppData = nullptr;
  TextArgFn SetDirectDomains = nullptr;
  TextArgFn SetProxyDomains = nullptr;
  TextArgFn SetDirectIPs = nullptr;
  TextArgFn SetProxyIPs = nullptr;
  SetAllowLanFn SetAllowLAN = nullptr;
  TextArgFn OnNetworkChange = nullptr;

  std::atomic<HMODULE> module{nullptr};

  // Nulls every entry (the module handle is left alone).
  void ClearEntries();
};

CoreExports& TheCoreExports();

}  // namespace vexa::core_bridge
