// "vexaapp/system_proxy": the interface switches the user's system proxy through the
// proxy store, and the launch-time clean-up that start-up schedules before any window.
// Calls arrive and are answered on the UI thread.
#include <windows.h>

#include <atomic>

#include "common/thread_name.h"
#include "common/win/unique_handle.h"
#include "host/diagnostics/log_files.h"
#include "host/os_integration/channel_arguments.h"
#include "host/os_integration/channel_slot.h"
#include "host/os_integration/channels.h"
#include "host/os_integration/core_port.h"
#include "host/os_integration/proxy_store.h"

namespace vexa::osint {
namespace {

std::atomic<long> g_launch_cleanup_scheduled{0};

DWORD WINAPI LaunchCleanupThread(void*) {
  vexa::NameCurrentThread("proxy-launch-cleanup");
  LogBootstrap("ClearSystemProxyOnLaunch async start");
  RunLaunchProxyCleanup();
  LogBootstrap("ClearSystemProxyOnLaunch async done");
  return 0;
}

void HandleSystemProxyCall(const HostCall& call, HostResult result) {
  const std::string& method = call.method_name();
  if (method == "enable") {
    const std::optional<EnableRequest> request = ReadEnableRequest(call.arguments());
    if (!request) {
      result->Error("invalid_arguments", "host 和 port 不能为空");
    } else if (EnableSystemProxy(request->host, request->port)) {
      result->Success();
    } else {
      result->Error("enable_failed", "设置系统代理失败");
    }
  } else if (method == "disable") {
    if (RestoreSystemProxy()) {
      result->Success();
    } else {
      result->Error("disable_failed", "恢复系统代理失败");
    }
  } else if (method == "restoreIfNeeded") {
    (void)RestoreSystemProxyIfBackedUp();
    result->Success();
  } else if (method == "clearOnLaunch") {
    ClearSystemProxyOnLaunch();
    result->Success();
  } else if (method == "isActive") {
    const int port = IntArgument(ArgumentMap(call.arguments()), "port").value_or(kDefaultCorePort);
    result->Success(flutter::EncodableValue(IsSystemProxyActive("127.0.0.1", port)));
  } else {
    result->NotImplemented();
  }
}

}  // namespace
}  // namespace vexa::osint

void RegisterSystemProxyChannel(flutter::BinaryMessenger* messenger) {
  static std::unique_ptr<vexa::osint::HostChannel> slot;
  vexa::osint::InstallHostChannel(slot, messenger, "vexaapp/system_proxy", vexa::osint::HandleSystemProxyCall);
}

void ClearSystemProxyOnLaunch() {
  using namespace vexa::osint;
  long expected = 0;
  if (!g_launch_cleanup_scheduled.compare_exchange_strong(expected, 1)) return;
  LogBootstrap("ClearSystemProxyOnLaunch async scheduled");
  // The thread runs on its own; only the handle to it is given up.
  if (const vexa::win::UniqueHandle thread(CreateThread(nullptr, 0, LaunchCleanupThread, nullptr, 0, nullptr)); thread) {
    return;
  }
  LogBootstrap("ClearSystemProxyOnLaunch async failed, falling back to sync");
  RunLaunchProxyCleanup();
}
