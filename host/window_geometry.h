#pragma once
// Size decisions of the main window, as plain arithmetic over values the Windows layer
// reads (work area, DPI, system metrics, non-client size). Logical units are 96 per inch.
#include <optional>

namespace vexa::host {

struct ScreenRect {
  long left = 0, top = 0, right = 0, bottom = 0;
};

struct WindowSize {
  int width = 0, height = 0;
};

inline constexpr int kClientWidth = 550;
inline constexpr int kMinClientHeight = 400;
inline constexpr int kMaxClientHeight = 800;
inline constexpr int kWindowOriginX = 10;
inline constexpr int kWindowOriginY = 10;

// Frame metrics at the work area's monitor DPI (GetSystemMetricsForDpi).
struct FrameMetrics {
  int caption_height = 0;  // SM_CYCAPTION
  int padded_border = 0;   // SM_CXPADDEDBORDER
  int frame_height = 0;    // SM_CYFRAME
};

// Outer minus client size of the main window's style at the system DPI
// (AdjustWindowRectEx); the same for every client size.
struct NonClientSize {
  int width = 0, height = 0;
};

// The main window's logical outer size: client width 550 and the tallest client height
// from 400 to 800 (in steps of 2) that still fits the primary work area with a margin.
// `work_area` is empty when it could not be read (client 550 x 800 then); `dpi` is the
// DPI of the monitor nearest the work area's centre.
WindowSize InitialWindowSize(const std::optional<ScreenRect>& work_area, unsigned dpi, const FrameMetrics& metrics,
                             const NonClientSize& non_client);

// A logical coordinate in pixels at `dpi` (truncating).
int ScaleToDpi(int logical, unsigned dpi);

// The bottom margin kept above the work area: 12 pixels, or 8 logical units when larger.
int BottomMargin(unsigned dpi);

// The height that keeps `window`'s bottom edge BottomMargin() above the work area's
// bottom; nothing when the window already fits or would not keep a positive height.
std::optional<int> FittedWindowHeight(const ScreenRect& work_area, const ScreenRect& window, unsigned dpi);

// The dark-title-bar attribute for the "AppsUseLightTheme" value: dark when it is 0;
// nothing to change when the value could not be read.
std::optional<bool> DarkTitleBarFor(const std::optional<unsigned long>& apps_use_light_theme);

}  // namespace vexa::host
