/*
 * Loads the core library once per process and fills the shared export table. LoadCoreLibrary holds
 * a mutex for the whole run and returns at once when a module is already published. Otherwise it
 * tries the executable's folder and then a plain name search, and writes a load line to the
 * debugger and stderr. It resolves every required export, and only when all of them resolve does
 * it add the optional ones and publish the module. A failed run clears the entries and lets the
 * owning handle unload the library, so a later call starts over.
 */
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <utility>

#include "common/utf.h"
#include "common/win/unique_handle.h"
#include "host/core_bridge/core_exports.h"
#include "host/core_bridge/core_library_loader.h"
#include "host/core_bridge/core_library_messages.h"

namespace vexa::core_bridge {

namespace {

// Concurrent callers wait here, so two runs never load in parallel and the module check below
// always sees a finished run.
std::mutex g_loader_lock;  // serialises whole loader runs

// Owns a module until released into the process-wide table.
using ModuleHandle = vexa::win::UniqueModule;

std::wstring ExecutableFolderCorePath() {
  wchar_t buf[260];
  DWORD n = GetModuleFileNameW(nullptr, buf, 260);
  std::filesystem::path folder;
  // A result of 260 means the path was truncated. Then, or on failure, the current directory is
  // used instead; if that also fails, the folder is empty and the result is the plain name
  // core.dll.
  if (n > 0 && n < 260) {
    folder = std::filesystem::path(std::wstring(buf, n)).parent_path();
  } else {
    std::error_code ec;
    folder = std::filesystem::current_path(ec);
  }
  return (folder / L"core.dll").wstring();
}

// A text that cannot be converted becomes empty instead of failing the load.
std::string Utf8(const std::wstring& w) { return WideToUtf8(w).value_or(std::string()); }

LoadLineFacts DescribeModule(HMODULE module, bool fallback, const std::wstring& first_path) {
  LoadLineFacts facts;
  facts.fallback = fallback;
  facts.first_path = Utf8(first_path);
  wchar_t buf[520];
  DWORD n = GetModuleFileNameW(module, buf, 520);
  if (n > 0 && n < 520) {
    std::wstring path(buf, n);
    facts.module_path = Utf8(path);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
      // The two 32-bit halves are joined; for example, high 1 and low 16 give 4294967312 bytes.
      facts.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    }
  } else {
    facts.module_path = "(unknown)";
  }
  return facts;
}

template <typename Fn>
bool Resolve(HMODULE module, const char* name, Fn& slot) {
  // The FARPROC is cast to the slot's own pointer type, and a missing name leaves the slot null.
  slot = reinterpret_cast<Fn>(GetProcAddress(module, name));
  return slot != nullptr;
}

}  // namespace

// Any entry added to CoreExports needs a line here too, or a failed load would leave it pointing
// into an unloaded module.
void CoreExports::ClearEntries() {
  Startup = nullptr;
  Request = nullptr;
  SetAccessToken = nullptr;
  GetAppData = nullptr;
  ForceGetAppData = nullptr;
  Connect = nullptr;
  SetTagAndMode = nullptr;
  Stop = nullptr;
  GetState = nullptr;
  ProbeServerLatency = nullptr;
  FreeCString = nullptr;
  GetCachedAppData = nullptr;
  SetDirectDomains = nullptr;
  SetProxyDomains = nullptr;
  SetDirectIPs = nullptr;
  SetProxyIPs = nullptr;
  SetAllowLAN = nullptr;
  OnNetworkChange = nullptr;
}

// A function-local static, constructed on first call; C++ makes that construction thread-safe.
CoreExports& TheCoreExports() {
  static CoreExports exports;
  return exports;
}

bool LoadCoreLibrary(std::string& error) {
  std::lock_guard lock(g_loader_lock);
  CoreExports& e = TheCoreExports();
  if (e.module.load() != nullptr) return true;

  const std::wstring first_path = ExecutableFolderCorePath();
  bool fallback = false;
  // The full path is tried first, so a core.dll next to the executable wins over one found by the
  // search order.
  HMODULE raw = LoadLibraryW(first_path.c_str());
  if (raw == nullptr) {
    fallback = true;
    raw = LoadLibraryW(L"core.dll");
  }
  if (raw == nullptr) {
    // GetLastError reflects the last attempt, which is the by-name one, while the message names
    // the first path.
    error = LoadFailureMessage(GetLastError(), Utf8(first_path));
    return false;
  }
  // From here the handle owns the module, and every early return below frees the library.
  ModuleHandle module(raw);

  const std::string line = LoadLine(DescribeModule(module.get(), fallback, first_path));
  OutputDebugStringA((line + "\n").c_str());
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);

  HMODULE m = module.get();
  struct Required {
    const char* name;
    bool ok;
  };
  // All eleven lookups run while the array is built, before any check, so entries are written even
  // after one is missing. The loop then reports the first missing name in this order.
  const Required required[] = {
      {"Startup", Resolve(m, "Startup", e.Startup)},
      {"Request", Resolve(m, "Request", e.Request)},
      {"SetAccessToken", Resolve(m, "SetAccessToken", e.SetAccessToken)},
      {"GetAppData", Resolve(m, "GetAppData", e.GetAppData)},
      {"ForceGetAppData", Resolve(m, "ForceGetAppData", e.ForceGetAppData)},
      {"Connect", Resolve(m, "Connect", e.Connect)},
      {"SetTagAndMode", Resolve(m, "SetTagAndMode", e.SetTagAndMode)},
      {"Stop", Resolve(m, "Stop", e.Stop)},
      {"GetState", Resolve(m, "GetState", e.GetState)},
      {"ProbeServerLatency", Resolve(m, "ProbeServerLatency", e.ProbeServerLatency)},
      {"FreeCString", Resolve(m, "FreeCString", e.FreeCString)},
  };
  for (const auto& r : required) {
    if (!r.ok) {
      error = MissingExportMessage(r.name);
      e.ClearEntries();  // the module goes away with `module`: drop every entry
      return false;
    }
  }
  // Optional exports: a missing one stays null and does not fail the load.
  Resolve(m, "GetCachedAppData", e.GetCachedAppData);
  Resolve(m, "SetDirectDomains", e.SetDirectDomains);
  Resolve(m, "SetProxyDomains", e.SetProxyDomains);
  Resolve(m, "SetDirectIPs", e.SetDirectIPs);
  Resolve(m, "SetProxyIPs", e.SetProxyIPs);
  Resolve(m, "SetAllowLAN", e.SetAllowLAN);
  Resolve(m, "OnNetworkChange", e.OnNetworkChange);
  // The module is stored last, after the entries above are written; that ordering is what lets
  // readers who see a non-null module use those entries.
  e.module.store(module.release());
  return true;
}

}  // namespace vexa::core_bridge
