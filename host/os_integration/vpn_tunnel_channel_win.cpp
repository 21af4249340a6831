// "vexaapp/vpn_tunnel": makes sure the privileged service is installed and running, and
// switches the user's proxy with the connection state. Calls arrive on the UI thread
// and answer through the UI task message. "ensureHelperService" runs on a detached
// worker of its own (it may wait for an elevation prompt and the installer without a
// time limit); "updateState" calls run on the proxy store's one ordered worker
// (proxy_store_worker.h), so the user's proxy ends in the state of the last call however
// quickly calls follow, whichever channel made them.
#include <memory>
#include <system_error>
#include <thread>

#include "common/product_proxy.h"
#include "common/thread_name.h"
#include "host/os_integration/channel_arguments.h"
#include "host/os_integration/channel_slot.h"
#include "host/os_integration/channels.h"
#include "host/os_integration/helper_service.h"
#include "host/os_integration/proxy_store.h"
#include "host/os_integration/proxy_store_worker.h"
#include "host/ui_task.h"

namespace vexa::osint {
namespace {

using SharedResult = std::shared_ptr<flutter::MethodResult<flutter::EncodableValue>>;
using Answer = std::function<void(flutter::MethodResult<flutter::EncodableValue>&)>;

// Runs `work` on a detached thread and sends its answer on the UI thread. When no thread
// can be started, `on_no_worker` answers at once instead.
void AnswerFromWorker(HostResult result, std::function<Answer()> work, const Answer& on_no_worker) {
  SharedResult shared(std::move(result));
  try {
    std::thread([shared, work = std::move(work)] {
      NameCurrentThread("vpn-tunnel-call");
      Answer answer = work();
      PostToUiThread([shared, answer = std::move(answer)] { answer(*shared); });
    }).detach();
  } catch (const std::system_error&) {
    on_no_worker(*shared);
  }
}

void AnswerUpdateFailed(flutter::MethodResult<flutter::EncodableValue>& result) {
  result.Error("update_failed", "无法设置系统代理");
}

void HandleVpnTunnelCall(const HostCall& call, HostResult result) {
  const std::string& method = call.method_name();
  if (method == "ensureHelperService") {
    AnswerFromWorker(
        std::move(result),
        [] {
          const bool up = EnsureHelperService();
          return Answer([up](auto& r) { r.Success(flutter::EncodableValue(up)); });
        },
        [](auto& r) { r.Success(flutter::EncodableValue(false)); });
  } else if (method == "updateState") {
    const std::optional<TunnelStateRequest> request = ReadTunnelStateRequest(call.arguments());
    if (!request) {
      result->Error("invalid_arguments", "connected、wintunEnabled、mode 不能为空");
      return;
    }
    AnswerFromStoreWorker(
        std::move(result),
        [request = *request] {
          if (!request.connected) {
            (void)RestoreSystemProxyIfBackedUp();
            return StoreAnswer([](auto& r) { r.Success(); });
          }
          if (EnableSystemProxy(kCoreProxyHost, request.port)) return StoreAnswer([](auto& r) { r.Success(); });
          return StoreAnswer(AnswerUpdateFailed);
        },
        AnswerUpdateFailed);
  } else {
    result->NotImplemented();
  }
}

}  // namespace
}  // namespace vexa::osint

void RegisterVpnTunnelChannel(flutter::BinaryMessenger* messenger) {
  static std::unique_ptr<vexa::osint::HostChannel> slot;
  vexa::osint::InstallHostChannel(slot, messenger, "vexaapp/vpn_tunnel", vexa::osint::HandleVpnTunnelCall);
}
