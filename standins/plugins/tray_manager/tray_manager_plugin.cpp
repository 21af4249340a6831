// Stand-in tray manager: shows no tray icon; "destroy" succeeds, so a UI can tidy up.
#include "standins/plugins/include/tray_manager/tray_manager_plugin.h"

#include "standins/plugins/common/plugin_channel.h"

void TrayManagerPluginRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar) {
  vexa::plugins::RegisterPluginChannel(
      registrar, "tray_manager",
      {{"destroy", [](const flutter::EncodableValue&) { return flutter::EncodableValue(); }}});
}
