#include "helper/service/graceful_shutdown.h"

#include <memory>
#include <mutex>
#include <thread>

#include "helper/logging/log.h"
#include "helper/service/shutdown_signals.h"

namespace vexa::helper {

void setupGracefulShutdown(std::function<void()> clear_proxy) {
  static std::once_flag gracefulShutdownOnce;
  std::call_once(gracefulShutdownOnce, [&] {
    // Subscribe before the thread starts so that no request is missed in between.
    std::shared_ptr<ShutdownSignalQueue> queue = SubscribeShutdownSignals();
    std::thread([queue, clear = std::move(clear_proxy)] {
      const std::string name = queue->Wait();
      Logf("收到退出信号: %s，正在清理代理设置...", name.c_str());
      LogLine("开始优雅退出流程...");
      if (clear) clear();
    }).detach();
  });
}

}  // namespace vexa::helper
