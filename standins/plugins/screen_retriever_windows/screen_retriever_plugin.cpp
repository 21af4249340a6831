// Stand-in screen retriever: answers "getPrimaryDisplay" with the primary monitor's size
// in logical pixels and its scale factor.
#include "standins/plugins/include/screen_retriever_windows/screen_retriever_windows_plugin_c_api.h"

#include <flutter_windows.h>

#include "standins/plugins/common/plugin_channel.h"

namespace {

flutter::EncodableValue PrimaryDisplay(const flutter::EncodableValue&) {
  // The point (0,0) lies on the primary monitor, and MONITOR_DEFAULTTOPRIMARY falls back to it
  // anyway.
  HMONITOR monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  // A missing monitor or unreadable info yields a null value instead of a map.
  if (!monitor || !GetMonitorInfoW(monitor, &info)) return flutter::EncodableValue();
  // 96 DPI is scale 1.0; for example 144 DPI gives 1.5, and a 2880-pixel-wide monitor is then
  // reported as 1920 logical pixels.
  double scale = FlutterDesktopGetDpiForMonitor(monitor) / 96.0;
  auto logical = [scale](LONG pixels) { return static_cast<double>(pixels) / scale; };
  // The id is always the string "0".
  return flutter::EncodableMap{
      {flutter::EncodableValue("id"), flutter::EncodableValue("0")},
      {flutter::EncodableValue("scaleFactor"), flutter::EncodableValue(scale)},
      {flutter::EncodableValue("size"),
       flutter::EncodableMap{{flutter::EncodableValue("width"),
                              flutter::EncodableValue(logical(info.rcMonitor.right - info.rcMonitor.left))},
                             {flutter::EncodableValue("height"),
                              flutter::EncodableValue(logical(info.rcMonitor.bottom - info.rcMonitor.top))}}},
  };
}

}  // namespace

// Serves the single method getPrimaryDisplay on the screen_retriever channel.
void ScreenRetrieverWindowsPluginCApiRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar) {
  vexa::plugins::RegisterPluginChannel(registrar, "screen_retriever", {{"getPrimaryDisplay", PrimaryDisplay}});
}
