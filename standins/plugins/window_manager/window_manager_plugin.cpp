// Stand-in window manager: "ensureInitialized" succeeds; it watches the host window's
// messages through the top-level hook but consumes none of them.
#include "standins/plugins/include/window_manager/window_manager_plugin.h"

#include "standins/plugins/common/plugin_channel.h"

namespace {

bool ObserveTopLevelMessage(HWND, UINT, WPARAM, LPARAM, void*, LRESULT*) { return false; }

}  // namespace

void WindowManagerPluginRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar) {
  vexa::plugins::RegisterPluginChannel(
      registrar, "window_manager",
      {{"ensureInitialized", [](const flutter::EncodableValue&) { return flutter::EncodableValue(); }}});
  if (registrar)
    FlutterDesktopPluginRegistrarRegisterTopLevelWindowProcDelegate(registrar, ObserveTopLevelMessage, nullptr);
}
