// "vexaapp/system_proxy": the interface switches the user's system proxy through the
// proxy store, and the launch-time clean-up that start-up schedules before any window.
// Calls arrive on the UI thread; the store's work runs on its one ordered worker
// (proxy_store_worker.h) and the answer comes back on the UI thread.
#include <windows.h>

#include <atomic>

#include "common/product_proxy.h"
#include "host/diagnostics/log_files.h"
#include "host/os_integration/channel_arguments.h"
#include "host/os_integration/channel_slot.h"
#include "host/os_integration/channels.h"
#include "host/os_integration/core_port.h"
#include "host/os_integration/proxy_store.h"
#include "host/os_integration/proxy_store_worker.h"

namespace vexa::osint {
namespace {

std::atomic<long> g_launch_cleanup_scheduled{0};

void RunLaunchCleanupLogged() {
  LogBootstrap("ClearSystemProxyOnLaunch async start");
  RunLaunchProxyCleanup();
  LogBootstrap("ClearSystemProxyOnLaunch async done");
}

StoreAnswer Succeeded() {
  return [](auto& r) { r.Success(); };
}
StoreAnswer Failed(const char* code, const char* message) {
  return [code, message](auto& r) { r.Error(code, message); };
}

void HandleSystemProxyCall(const HostCall& call, HostResult result) {
  const std::string& method = call.method_name();
  if (method == "enable") {
    const std::optional<EnableRequest> request = ReadEnableRequest(call.arguments());
    if (!request) {
      result->Error("invalid_arguments", "host 和 port 不能为空");
      return;
    }
    const StoreAnswer enable_failed = Failed("enable_failed", "设置系统代理失败");
    AnswerFromStoreWorker(
        std::move(result),
        [request = *request, enable_failed] {
          return EnableSystemProxy(request.host, request.port) ? Succeeded() : enable_failed;
        },
        enable_failed);
  } else if (method == "disable") {
    const StoreAnswer disable_failed = Failed("disable_failed", "恢复系统代理失败");
    AnswerFromStoreWorker(
        std::move(result), [disable_failed] { return RestoreSystemProxy() ? Succeeded() : disable_failed; },
        disable_failed);
  } else if (method == "restoreIfNeeded") {
    AnswerFromStoreWorker(
        std::move(result),
        [] {
          (void)RestoreSystemProxyIfBackedUp();
          return Succeeded();
        },
        Succeeded());
  } else if (method == "clearOnLaunch") {
    ClearSystemProxyOnLaunch();
    result->Success();
  } else if (method == "isActive") {
    // Behind the store's queue, so that it sees what an "enable" asked just before did.
    const int port = IntArgument(ArgumentMap(call.arguments()), "port").value_or(kDefaultCorePort);
    AnswerFromStoreWorker(
        std::move(result),
        [port] {
          const bool active = IsSystemProxyActive(kCoreProxyHost, port);
          return StoreAnswer([active](auto& r) { r.Success(flutter::EncodableValue(active)); });
        },
        [port](auto& r) { r.Success(flutter::EncodableValue(IsSystemProxyActive(kCoreProxyHost, port))); });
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
  // First in the store's queue: whatever the interface asks of the store comes after it.
  if (PostStoreTask(RunLaunchCleanupLogged)) return;
  LogBootstrap("ClearSystemProxyOnLaunch async failed, falling back to sync");
  RunLaunchProxyCleanup();
}
