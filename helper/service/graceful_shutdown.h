#pragma once
// Clears the proxy when the process is asked to end by the console (Ctrl+C or Ctrl+Break
// stand in for the interrupt signal, closing the console for hang-up, log-off and
// shut-down for termination).
//
// Only the first call in a process acts: it subscribes to those events and starts one
// watcher thread. On the first event the watcher logs
//   "收到退出信号: <signal name>，正在清理代理设置..." and "开始优雅退出流程...",
// runs `clear_proxy` once, and ends. It does not end the process: stopping the service is
// left to the service wrapper, which sees the same event. Later calls, whatever they
// carry, change nothing.
#include <functional>

namespace vexa::helper {

// `clear_proxy` turns the proxy of every user off with the configuration the caller set;
// it runs on the watcher thread, possibly while the supervisor works.
void setupGracefulShutdown(std::function<void()> clear_proxy);

}  // namespace vexa::helper
