// "vexaapp/desktop_launch": whether the host starts at the user's logon. Calls arrive
// and are answered on the UI thread; the registry work is quick and runs inline.
#include "host/os_integration/channel_arguments.h"
#include "host/os_integration/channel_slot.h"
#include "host/os_integration/channels.h"
#include "host/os_integration/launch_at_login.h"

namespace vexa::osint {
namespace {

void HandleDesktopLaunchCall(const HostCall& call, HostResult result) {
  const std::string& method = call.method_name();
  if (method == "isLaunchAtLoginEnabled") {
    result->Success(flutter::EncodableValue(IsLaunchAtLoginEnabled()));
  } else if (method == "setLaunchAtLoginEnabled") {
    const bool enabled = BoolArgument(ArgumentMap(call.arguments()), "enabled").value_or(false);
    if (SetLaunchAtLoginEnabled(enabled)) {
      result->Success();
    } else {
      result->Error("failed", "设置开机启动失败");
    }
  } else {
    result->NotImplemented();
  }
}

}  // namespace
}  // namespace vexa::osint

void RegisterDesktopLaunchChannel(flutter::BinaryMessenger* messenger) {
  static std::unique_ptr<vexa::osint::HostChannel> slot;
  vexa::osint::InstallHostChannel(slot, messenger, "vexaapp/desktop_launch", vexa::osint::HandleDesktopLaunchCall);
}
