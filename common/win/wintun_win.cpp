/*
 * Binds the Wintun API once per process. Load finds the executable's folder, loads wintun.dll from
 * there, and looks up each function by name. The outcome, either the filled Api table or the first
 * error, is kept in function-local statics and returned to every caller. ExistingAdapterLuid uses
 * a bound table to open an adapter by name just long enough to read its LUID.
 */
#include "common/win/wintun.h"

#include <mutex>
#include <string>
#include <type_traits>

#include "common/utf.h"
#include "common/win_error.h"

namespace vexa::wintun {
namespace {

// The running executable's folder with a trailing separator.
vexa::Result<std::wstring> ExecutableFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    // A cut path returns the buffer size, so n equal to path.size() means retry; doubling from 260
    // tries buffers up to 33280 units before giving up.
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return vexa::LastWinError("load wintun.dll: program path");
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    if (path.size() >= 32768) return vexa::Error{"load wintun.dll: program path too long", ERROR_INSUFFICIENT_BUFFER};
    path.resize(path.size() * 2);
  }
  // Either separator is accepted, and it is kept so that the DLL name can be appended directly.
  const size_t slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return vexa::Error{"load wintun.dll: no folder in the program path"};
  return path.substr(0, slash + 1);
}

}  // namespace

vexa::Result<const Api*> Load() {
  static std::once_flag once;
  static Api api{};
  // Never freed: a probe that timed out may still be inside the driver when the process ends.
  static win::UniqueModule& module = *new win::UniqueModule;
  static vexa::Error failure;
  static bool loaded = false;
  // call_once makes concurrent first callers wait for a single attempt; a failure is kept and not
  // retried by later calls.
  std::call_once(once, [] {
    auto folder = ExecutableFolder();
    if (!folder) {
      failure = folder.error();
      return;
    }
    const std::wstring path = *folder + L"wintun.dll";
    module.reset(LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
    // reset leaves module empty when LoadLibraryExW returned null, which is what this tests.
    if (!module) {
      failure = vexa::LastWinError("load wintun.dll");
      return;
    }
    const char* missing = nullptr;
    // bind casts through void* to the exact pointer type of each Api field, records only the first
    // missing name, and keeps binding the rest.
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(
          reinterpret_cast<void*>(GetProcAddress(module.get(), name)));
      if (!fn && !missing) missing = name;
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
    if (missing) {
      failure = vexa::Error{std::string("load wintun.dll: function ") + missing + " is missing"};
      // The library is unloaded when any function is missing, and loaded stays false, so the
      // partly filled table is not returned.
      module.reset();
      return;
    }
    loaded = true;
  });
  // loaded and failure are read only after call_once, which orders these reads after the writes
  // made inside it.
  if (!loaded) return failure;
  return &api;
}

std::optional<uint64_t> ExistingAdapterLuid(const Api& api, const std::wstring& name) {
  // The adapter is closed through the bound CloseAdapter when the function returns, on every path.
  const UniqueAdapter adapter = OwnAdapter(api, api.OpenAdapter(name.c_str()));
  if (!adapter) return std::nullopt;
  ULONG64 luid = 0;
  api.GetAdapterLUID(adapter.get(), &luid);
  if (luid == 0) return std::nullopt;
  return luid;
}

}  // namespace vexa::wintun
