/*
 * Binds the Wintun functions once per process. The first Load loads wintun.dll and resolves each
 * entry point into a static Api, recording any failure; every later call, from any thread, returns
 * the same table or the same error.
 */
#include "engine/wintun_api_win.h"

#include <mutex>
#include <optional>
#include <string>

namespace vexatun::wintun {

vexa::Result<const Api*> Load() {
  static std::once_flag once;
  static Api api{};
  static std::optional<vexa::Error> failure;
  std::call_once(once, [] {
    // LOAD_LIBRARY_SEARCH_APPLICATION_DIR limits the search to the executable's folder.
    HMODULE module = LoadLibraryExW(L"wintun.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
    if (!module) {
      failure = vexa::LastWinError("load wintun.dll");
      return;
    }
    bool ok = true;
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(GetProcAddress(module, name));
      if (!fn) ok = false;
    };
    bind(api.CreateAdapter, "WintunCreateAdapter");
    bind(api.OpenAdapter, "WintunOpenAdapter");
    bind(api.CloseAdapter, "WintunCloseAdapter");
    bind(api.GetAdapterLUID, "WintunGetAdapterLUID");
    bind(api.StartSession, "WintunStartSession");
    bind(api.EndSession, "WintunEndSession");
    bind(api.GetReadWaitEvent, "WintunGetReadWaitEvent");
    bind(api.ReceivePacket, "WintunReceivePacket");
    bind(api.ReleaseReceivePacket, "WintunReleaseReceivePacket");
    bind(api.AllocateSendPacket, "WintunAllocateSendPacket");
    bind(api.SendPacket, "WintunSendPacket");
    // When any name is missing, the library is freed and the partly filled table is never handed
    // out, since failure is checked first.
    if (!ok) {
      FreeLibrary(module);
      failure = vexa::Error{"load wintun.dll: a required function is missing"};
    }
  });
  if (failure) return *failure;
  return &api;
}

}  // namespace vexatun::wintun
