// Reads the screen and the theme for the window-size decisions and applies them.
#include <windows.h>
#include <dwmapi.h>

#include <flutter_windows.h>

#include "host/window_placement_win.h"

#ifndef DWMWA_USE_IMMERSIVE_DARK_MODE
// Defined here only when the SDK headers lack the name.
#define DWMWA_USE_IMMERSIVE_DARK_MODE 20
#endif

namespace vexa::host {
namespace {

std::optional<ScreenRect> PrimaryWorkArea() {
  RECT area;
  // On a failed read, InitialWindowSizeForScreen falls back to no work area, and
  // FitAboveWorkAreaBottom does nothing.
  if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0)) return std::nullopt;
  return ScreenRect{area.left, area.top, area.right, area.bottom};
}

using GetSystemMetricsForDpiFn = int(WINAPI*)(int, UINT);

// GetSystemMetricsForDpi where user32 has it; scaled GetSystemMetrics otherwise.
int SystemMetricAtDpi(int index, UINT dpi) {
  // The function-local static looks the export up once, on first use.
  static const auto for_dpi = reinterpret_cast<GetSystemMetricsForDpiFn>(
      GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetSystemMetricsForDpi"));
  if (for_dpi != nullptr) return for_dpi(index, dpi);
  // Fallback scaling uses integer division: a metric of 23 at 144 DPI gives 23*144/96 = 34.
  return GetSystemMetrics(index) * static_cast<int>(dpi) / 96;
}

NonClientSize MainWindowNonClientSize() {
  RECT rect{0, 0, kClientWidth, kMaxClientHeight};
  // When the call fails, the non-client size is zero, so the outer size equals the client size.
  if (!AdjustWindowRectEx(&rect, kWindowStyle, FALSE, kWindowExStyle)) return {};
  // AdjustWindowRectEx grows the client rectangle by the frame of kWindowStyle. Subtracting the
  // client size leaves the non-client size.
  return {rect.right - rect.left - kClientWidth, rect.bottom - rect.top - kMaxClientHeight};
}

}  // namespace

WindowSize InitialWindowSizeForScreen() {
  const NonClientSize non_client = MainWindowNonClientSize();
  auto work_area = PrimaryWorkArea();
  // Without a work area, DPI 96 and zero metrics are passed, and the client height becomes 800.
  if (!work_area) return InitialWindowSize(std::nullopt, 96, {}, non_client);
  POINT centre{(work_area->left + work_area->right) / 2, (work_area->top + work_area->bottom) / 2};
  // The monitor nearest the work area's centre gives the DPI for both the metrics and the fit.
  UINT dpi = FlutterDesktopGetDpiForMonitor(MonitorFromPoint(centre, MONITOR_DEFAULTTONEAREST));
  FrameMetrics metrics{SystemMetricAtDpi(SM_CYCAPTION, dpi), SystemMetricAtDpi(SM_CXPADDEDBORDER, dpi),
                       SystemMetricAtDpi(SM_CYFRAME, dpi)};
  return InitialWindowSize(work_area, dpi, metrics, non_client);
}

void ApplyTitleBarTheme(HWND window) {
  DWORD light = 0;
  DWORD size = sizeof light;
  std::optional<unsigned long> setting;
  // RRF_RT_REG_DWORD accepts only a DWORD. A missing key or value, or another type, leaves setting
  // empty and the title bar unchanged.
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                   L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size) == ERROR_SUCCESS) {
    setting = light;
  }
  if (auto dark = DarkTitleBarFor(setting)) {
    // The value is set explicitly either way, so a switch back to the light theme also takes
    // effect.
    BOOL value = *dark ? TRUE : FALSE;
    DwmSetWindowAttribute(window, DWMWA_USE_IMMERSIVE_DARK_MODE, &value, sizeof value);
  }
}

void FitAboveWorkAreaBottom(HWND window) {
  if (window == nullptr) return;
  auto work_area = PrimaryWorkArea();
  RECT rect;
  if (!work_area || !GetWindowRect(window, &rect)) return;
  // The margin follows the DPI of the window's own monitor, while the work area is the primary
  // one's.
  UINT dpi = FlutterDesktopGetDpiForMonitor(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST));
  auto height = FittedWindowHeight(*work_area, {rect.left, rect.top, rect.right, rect.bottom}, dpi);
  if (!height) return;
  // Left, top and width stay as they are. For example, a work-area bottom of 1040, a margin of 12
  // and a top of 10 give a height of 1018.
  SetWindowPos(window, nullptr, rect.left, rect.top, rect.right - rect.left, *height, SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace vexa::host
