/*
 * Loads wintun.dll once per process and binds its open, close and LUID functions. These serve two
 * queries: whether the driver can be used, and an adapter's LUID by name. Api() keeps the result
 * in function statics guarded by a once flag. Every later call reuses the loaded module or returns
 * the same error without loading again.
 */
#include "helper/tunnel/tunnel_driver_win.h"

#include <mutex>

#include "common/utf.h"
#include "helper/platform/system_library.h"

namespace helper::tunnel {

namespace {

struct DriverApi {
  platform::Module module;
  TunnelDriverOpenAdapterFn* open = nullptr;
  TunnelDriverCloseAdapterFn* close = nullptr;
  TunnelDriverGetAdapterLuidFn* getLuid = nullptr;
};

// Loaded once for the life of the process; a failure is remembered.
vexa::Result<const DriverApi*> Api() {
  static std::once_flag once;
  static DriverApi api;
  static vexa::Error error;
  static bool ok = false;
  std::call_once(once, [] {
    auto module = platform::LoadAppLibrary(L"wintun.dll");
    if (!module) {
      error = module.error();
      return;
    }
    auto open = module->Bind<TunnelDriverOpenAdapterFn>("WintunOpenAdapter");
    auto close = module->Bind<TunnelDriverCloseAdapterFn>("WintunCloseAdapter");
    auto luid = module->Bind<TunnelDriverGetAdapterLuidFn>("WintunGetAdapterLUID");
    // The first failing binding, checked as open, close, LUID, becomes the stored error. The
    // module is then released and api stays unset.
    for (auto* e : {open ? nullptr : &open.error(), close ? nullptr : &close.error(), luid ? nullptr : &luid.error()})
      if (e != nullptr) {
        error = *e;
        return;
      }
    api.module = std::move(*module);
    api.open = *open;
    api.close = *close;
    api.getLuid = *luid;
    ok = true;
  });
  if (!ok) return error;
  return &api;
}

}  // namespace

vexa::Status TunnelDriverAvailable() {
  auto api = Api();
  if (!api) return api.error();
  return vexa::Status::Ok();
}

std::optional<uint64_t> TunnelDriverAdapterLuid(const std::string& name) {
  auto api = Api();
  if (!api) return std::nullopt;
  auto wide = vexa::Utf8ToWide(name);
  if (!wide) return std::nullopt;
  // The adapter is opened only to read its LUID and is closed right after. A name the driver does
  // not know gives nullopt.
  TunnelDriverAdapter* adapter = (*api)->open(wide->c_str());
  if (adapter == nullptr) return std::nullopt;
  uint64_t luid = 0;
  (*api)->getLuid(adapter, &luid);
  (*api)->close(adapter);
  // A LUID of 0 counts as not found.
  if (luid == 0) return std::nullopt;
  return luid;
}

}  // namespace helper::tunnel
