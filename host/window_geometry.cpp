/*
 * Pure size arithmetic: scaling between logical units and pixels, choosing the tallest client
 * height that fits the work area, shortening a window to keep its bottom margin, and mapping the
 * theme setting to a dark title bar. A DPI of 0 counts as 96 wherever a DPI is used.
 */
#include "host/window_geometry.h"

#include <algorithm>

namespace vexa::host {
namespace {

double ScaleOf(unsigned dpi) { return dpi / 96.0; }

unsigned SaneDpi(unsigned dpi) { return dpi == 0 ? 96 : dpi; }

WindowSize OuterSize(int client_height, const NonClientSize& non_client) {
  return {kClientWidth + non_client.width, client_height + non_client.height};
}

int FittingClientHeight(const ScreenRect& work_area, unsigned dpi, const FrameMetrics& metrics,
                        const NonClientSize& non_client) {
  const double scale = ScaleOf(dpi);
  const long work_height = work_area.bottom - work_area.top;
  const int nc_height = non_client.height;

  // Frame pixels the metrics give beyond the system-DPI non-client height scaled to this DPI. A
  // negative value counts as 0.
  const long extra =
      metrics.caption_height + metrics.padded_border + 2L * metrics.frame_height - static_cast<long>(nc_height * scale);
  // Two margins come off, each the larger of its pair: 12 pixels or 12 logical units, and 16
  // pixels or 4% of the work height.
  const long avail = work_height - std::max(extra, 0L) - std::max(12L, static_cast<long>(12 * scale)) -
                     std::max(16L, static_cast<long>(0.04 * work_height));
  if (avail <= 0) return kMinClientHeight;

  // Worked case: work height 700 at 96 DPI, nc_height 31, extra 0. Then avail = 700-12-28 = 660,
  // start = clamp(629) = 629, and 660 <= 660 returns 629. The loop steps down from start by 2, so
  // the result can be odd.
  const long start = std::clamp(static_cast<long>(avail * 96.0 / dpi) - nc_height, static_cast<long>(kMinClientHeight),
                                static_cast<long>(kMaxClientHeight));
  for (long h = start; h >= kMinClientHeight; h -= 2) {
    if (static_cast<long>((h + nc_height) * scale) <= avail) return static_cast<int>(h);
  }
  // Reached when even 400 does not fit, so the minimum is returned anyway.
  return kMinClientHeight;
}

}  // namespace

WindowSize InitialWindowSize(const std::optional<ScreenRect>& work_area, unsigned dpi, const FrameMetrics& metrics,
                             const NonClientSize& non_client) {
  if (!work_area) return OuterSize(kMaxClientHeight, non_client);
  return OuterSize(FittingClientHeight(*work_area, SaneDpi(dpi), metrics, non_client), non_client);
}

int ScaleToDpi(int logical, unsigned dpi) { return static_cast<int>(logical * ScaleOf(SaneDpi(dpi))); }

int BottomMargin(unsigned dpi) { return std::max(12, static_cast<int>(SaneDpi(dpi) * 8.0 / 96)); }

std::optional<int> FittedWindowHeight(const ScreenRect& work_area, const ScreenRect& window, unsigned dpi) {
  const long limit = work_area.bottom - BottomMargin(dpi);
  // A window whose bottom is at or above the limit already fits.
  if (window.bottom <= limit) return std::nullopt;
  const long height = limit - window.top;
  if (height <= 0) return std::nullopt;
  return static_cast<int>(height);
}

std::optional<bool> DarkTitleBarFor(const std::optional<unsigned long>& apps_use_light_theme) {
  if (!apps_use_light_theme) return std::nullopt;
  return *apps_use_light_theme == 0;
}

}  // namespace vexa::host
