// Stand-in URL launcher: launches nothing; "canLaunch" tells whether a URL has a scheme
// a browser would open.
#include "standins/plugins/include/url_launcher_windows/url_launcher_windows.h"

#include <string>

#include "standins/plugins/common/plugin_channel.h"

namespace {

flutter::EncodableValue CanLaunch(const flutter::EncodableValue& arguments) {
  const auto* map = std::get_if<flutter::EncodableMap>(&arguments);
  if (!map) return flutter::EncodableValue(false);
  auto it = map->find(flutter::EncodableValue("url"));
  const auto* url = it == map->end() ? nullptr : std::get_if<std::string>(&it->second);
  return flutter::EncodableValue(url && (url->rfind("https://", 0) == 0 || url->rfind("http://", 0) == 0));
}

}  // namespace

void UrlLauncherWindowsRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar) {
  vexa::plugins::RegisterPluginChannel(registrar, "url_launcher_windows", {{"canLaunch", CanLaunch}});
}
