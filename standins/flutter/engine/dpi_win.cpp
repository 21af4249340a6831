// DPI queries. GetDpiForMonitor (shcore.dll) and GetDpiForWindow (user32.dll) are bound
// by name: they are missing on older Windows, and then the answer is 96.
#include <flutter_windows.h>

namespace {

constexpr UINT kDefaultDpi = 96;
constexpr int kEffectiveDpi = 0;  // MDT_EFFECTIVE_DPI

using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
using GetDpiForWindowFn = UINT(WINAPI*)(HWND);

// Uses the module if it is already loaded, else loads it from System32 only. Returns null when the
// library or the export is missing.
template <typename Fn>
Fn Bind(const wchar_t* library, const char* name) {
  HMODULE module = GetModuleHandleW(library);
  if (!module) module = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

UINT FlutterDesktopGetDpiForMonitor(HMONITOR monitor) {
  // Bound once per process on the first call. A missing export, a null monitor, a failed call or a
  // zero DPI all give 96.
  static const GetDpiForMonitorFn get_dpi = Bind<GetDpiForMonitorFn>(L"shcore.dll", "GetDpiForMonitor");
  if (!get_dpi || !monitor) return kDefaultDpi;
  UINT dpi_x = 0, dpi_y = 0;
  if (FAILED(get_dpi(monitor, kEffectiveDpi, &dpi_x, &dpi_y)) || dpi_x == 0) return kDefaultDpi;
  return dpi_x;
}

UINT FlutterDesktopGetDpiForHWND(HWND hwnd) {
  static const GetDpiForWindowFn get_dpi = Bind<GetDpiForWindowFn>(L"user32.dll", "GetDpiForWindow");
  if (get_dpi && hwnd) {
    if (UINT dpi = get_dpi(hwnd)) return dpi;
  }
  // Reached when GetDpiForWindow is unavailable, the window is null or the call returns 0; the DPI
  // of the nearest monitor is used instead.
  return FlutterDesktopGetDpiForMonitor(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST));
}
