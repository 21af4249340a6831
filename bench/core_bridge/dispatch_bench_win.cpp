// What one "vexaapp/core" call costs the UI thread, and its round trip through the
// CoreWorker and the UI task message, side by side with calling the core directly.
//   core_bridge_dispatch_bench [calls]      (run under Wine: tools/wine-run)
// core.dll (the development core) must sit beside the program.
#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>

#include "host/core_bridge/core_calls.h"
#include "host/core_bridge/core_exports.h"
#include "host/core_bridge/core_operations.h"
#include "host/ui_task.h"
#include "tests/fixtures/core_bridge/map_args.h"

using namespace vexa::core_bridge;

namespace {

int g_replies = 0;

class CountingReply : public PendingReply {
 public:
  void Success(const std::optional<std::string>&) override { ++g_replies; }
  void Error(const std::string& code, const std::string& message) override {
    std::fprintf(stderr, "error %s %s\n", code.c_str(), message.c_str());
    ++g_replies;
  }
  void NotImplemented() override { ++g_replies; }
};

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kUiTaskMessage) {
    RunPostedUiTask(lp);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

double Seconds(LARGE_INTEGER a, LARGE_INTEGER b) {
  static LARGE_INTEGER freq = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  return static_cast<double>(b.QuadPart - a.QuadPart) / static_cast<double>(freq.QuadPart);
}

LARGE_INTEGER Now() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return t;
}

void PumpUntil(int replies) {
  MSG msg;
  while (g_replies < replies && GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 10000;
  WNDCLASSW wc{};
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"VexaDispatchBench";
  RegisterClassW(&wc);
  HWND window = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  SetUiTaskWindow(window);

  DispatchCoreCall("startup", nullptr, std::make_unique<CountingReply>());
  PumpUntil(1);
  if (!CoreStarted()) {
    std::fprintf(stderr, "core did not start (core.dll beside the program?)\n");
    return 1;
  }
  const testing::MapArgs args{{"tag", "hk-1"}};

  // 1. Direct: the export and the copy on the calling thread (no worker, no message).
  LARGE_INTEGER t0 = Now();
  for (int i = 0; i < calls; ++i) {
    TakeCString(GuardedCoreCall("ProbeServerLatency", TheCoreExports().ProbeServerLatency, "hk-1"));
  }
  const double direct = Seconds(t0, Now());

  // 2. UI-thread cost of dispatching: gate, arguments, job copy, queueing.
  g_replies = 0;
  double ui_time = 0;
  LARGE_INTEGER start = Now();
  for (int i = 0; i < calls; ++i) {
    LARGE_INTEGER a = Now();
    DispatchCoreCall("probeServerLatency", &args, std::make_unique<CountingReply>());
    ui_time += Seconds(a, Now());
  }
  PumpUntil(calls);
  const double pipelined = Seconds(start, Now());

  // 3. One call at a time: dispatch, worker, core, UI task message, reply.
  g_replies = 0;
  start = Now();
  for (int i = 0; i < calls; ++i) {
    DispatchCoreCall("probeServerLatency", &args, std::make_unique<CountingReply>());
    PumpUntil(i + 1);
  }
  const double sequential = Seconds(start, Now());

  const double us = 1e6 / calls;
  std::printf("calls: %d (probeServerLatency on the development core)\n", calls);
  std::printf("direct core call + copy        : %8.2f us/call\n", direct * us);
  std::printf("UI-thread dispatch (target <=20): %8.2f us/call\n", ui_time * us);
  std::printf("pipelined round trip           : %8.2f us/call\n", pipelined * us);
  std::printf("one-at-a-time round trip       : %8.2f us/call\n", sequential * us);
  std::printf("ratio UI dispatch / direct      : %8.2f\n", ui_time / direct);
  std::printf("ratio round trip / direct       : %8.2f\n", sequential / direct);
  std::printf("UI-thread target met: %s\n", ui_time * us <= 20.0 ? "yes" : "no");
  return 0;
}
