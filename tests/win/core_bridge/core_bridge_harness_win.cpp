/*
 * Each harness gives the process its own folder tree and environment, and registers a message-only
 * window as the UI task window. Call dispatches a core call with a RecordingReply and pumps
 * messages until the reply leaves kPending. The reply record is shared through a shared_ptr, so an
 * answer arriving after a timeout still writes into live memory. The static helpers read the
 * development core's call log through its exported function and count the lines that start with a
 * given prefix.
 */
#include "tests/win/core_bridge/core_bridge_harness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "host/core_bridge/core_operations.h"
#include "host/diagnostics/log_files.h"
#include "host/ui_task.h"
#include "standins/core/dev_core_exports.h"

namespace vexa::core_bridge::testing {

namespace {

LRESULT CALLBACK UiWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // Posted UI tasks arrive as this message, with the task carried in lp.
  if (msg == kUiTaskMessage) {
    RunPostedUiTask(lp);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

class RecordingReply : public PendingReply {
 public:
  explicit RecordingReply(std::shared_ptr<CallReply> out) : out_(std::move(out)) {}
  void Success(const std::optional<std::string>& value) override {
    Finish(CallReply::kSuccess);
    out_->value = value;
  }
  void Error(const std::string& code, const std::string& message) override {
    out_->code = code;
    out_->message = message;
    Finish(CallReply::kError);
  }
  void NotImplemented() override { Finish(CallReply::kNotImplemented); }

 private:
  void Finish(CallReply::Kind kind) {
    // A second answer for the same call is reported as a test failure.
    if (out_->kind != CallReply::kPending) ADD_FAILURE_AT(__FILE__, __LINE__);  // answered twice
    out_->thread = GetCurrentThreadId();
    out_->kind = kind;
  }
  std::shared_ptr<CallReply> out_;
};

// Null until core.dll has been loaded.
HMODULE CoreModule() { return GetModuleHandleW(L"core.dll"); }

}  // namespace

void SetEnv(const char* name, const char* value) { SetEnvironmentVariableA(name, value); }

CoreBridgeHarness::CoreBridgeHarness() {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  root_ = std::filesystem::path(temp) / (L"vexa-core-test-" + std::to_wstring(GetCurrentProcessId()));
  // Clears anything left by an earlier process that had the same id.
  std::filesystem::remove_all(root_);
  std::filesystem::create_directories(root_ / L"local");
  std::filesystem::create_directories(root_ / L"temp");
  std::filesystem::create_directories(root_ / L"programdata");
  SetEnvironmentVariableW(L"LOCALAPPDATA", (root_ / L"local").c_str());
  SetEnvironmentVariableW(L"TEMP", (root_ / L"temp").c_str());
  // TMP is set alongside TEMP because GetTempPath consults TMP first.
  SetEnvironmentVariableW(L"TMP", (root_ / L"temp").c_str());
  SetEnvironmentVariableW(L"ProgramData", (root_ / L"programdata").c_str());
  // Loading by name also searches the current folder: keep it free of any core.dll.
  SetCurrentDirectoryW(root_.c_str());
  InitCrashLogger();

  WNDCLASSW wc{};
  wc.lpfnWndProc = UiWindowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"VexaCoreBridgeTestUi";
  RegisterClassW(&wc);
  // HWND_MESSAGE makes a message-only window: it receives posted tasks but shows nothing.
  window_ = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  SetUiTaskWindow(window_);
}

CoreBridgeHarness::~CoreBridgeHarness() {
  // Detaches the window before destroying it, so no task is posted to a dead window.
  SetUiTaskWindow(nullptr);
  if (window_) DestroyWindow(window_);
}

void CoreBridgeHarness::PumpOnce(DWORD wait_ms) {
  // Waits up to wait_ms for any input, then drains every queued message.
  MsgWaitForMultipleObjects(0, nullptr, FALSE, wait_ms, QS_ALLINPUT);
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

CallReply CoreBridgeHarness::Call(const std::string& method, const ArgSource* args) {
  auto out = std::make_shared<CallReply>();
  DispatchCoreCall(method, args, std::make_unique<RecordingReply>(out));
  // On a timeout the test fails, but the still-pending reply is returned.
  if (!PumpUntil([&] { return out->kind != CallReply::kPending; }, 60000)) ADD_FAILURE() << method << " got no reply";
  return *out;
}

std::string CoreBridgeHarness::AppLog() const {
  std::ifstream in(root_ / L"temp" / L"vexaapp.log", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string CoreBridgeHarness::CoreCallLog() {
  HMODULE core = CoreModule();
  if (!core) return {};
  auto log = reinterpret_cast<DevCoreCallLogFn>(GetProcAddress(core, "DevCoreCallLog"));
  // The length reported for a null buffer, plus one for the NUL, sizes the buffer. The second
  // call's return value trims it.
  std::string text(log(nullptr, 0) + 1, '\0');
  text.resize(log(text.data(), text.size()));
  return text;
}

int CoreBridgeHarness::CountCalls(const std::string& prefix) {
  std::istringstream lines(CoreCallLog());
  int n = 0;
  // rfind at position 0 is a starts-with test.
  for (std::string line; std::getline(lines, line);) n += line.rfind(prefix, 0) == 0;
  return n;
}

}  // namespace vexa::core_bridge::testing
