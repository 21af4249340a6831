// The stand-in embedding under Wine: a host-like window runs a view controller, a UI
// script drives the host's channels, and the transcript says what came back.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <flutter/flutter_view_controller.h>
#include <flutter/method_channel.h>
#include <flutter/method_result_functions.h>
#include <flutter/standard_method_codec.h>
#include <flutter_windows.h>

#include "common/utf.h"
#include "standins/flutter/codec/wrapper_log.h"
#include "standins/plugins/include/screen_retriever_windows/screen_retriever_windows_plugin_c_api.h"
#include "standins/plugins/include/tray_manager/tray_manager_plugin.h"
#include "standins/plugins/include/url_launcher_windows/url_launcher_windows.h"
#include "standins/plugins/include/window_manager/window_manager_plugin.h"

namespace {

using flutter::EncodableValue;

// A temporary bundle folder with "data\icudtl.dat", a UI script and a transcript path.
class Bundle {
 public:
  // The process id and a per-process counter keep folder names apart; for example, the second
  // bundle in process 1234 is "vexa-flutter-1234-1".
  Bundle() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    root_ = std::wstring(temp) + L"vexa-flutter-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(counter_++);
    CreateDirectoryW(root_.c_str(), nullptr);
    CreateDirectoryW(data().c_str(), nullptr);
    // A three-byte icudtl.dat; the last test shows that a bundle without one gives a controller
    // with no engine and no view.
    std::ofstream(std::filesystem::path(data() + L"\\icudtl.dat")) << "icu";
  }
  // Files go first because RemoveDirectoryW only removes empty folders; results are not checked,
  // so files that were never written are simply skipped.
  ~Bundle() {
    DeleteFileW((data() + L"\\icudtl.dat").c_str());
    DeleteFileW(script().c_str());
    DeleteFileW(transcript().c_str());
    RemoveDirectoryW(data().c_str());
    RemoveDirectoryW(root_.c_str());
  }
  std::wstring data() const { return root_ + L"\\data"; }
  std::wstring script() const { return root_ + L"\\ui.jsonl"; }
  std::wstring transcript() const { return root_ + L"\\transcript.jsonl"; }

  // Binary mode writes each "\n" as it is, with no CRLF translation.
  void WriteScript(const std::string& text) const {
    std::ofstream(std::filesystem::path(script()), std::ios::binary) << text;
  }
  std::vector<std::string> TranscriptLines() const {
    std::ifstream in(std::filesystem::path(transcript()), std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  // Not atomic; bundles are only built by fixtures on the test thread.
  static inline int counter_ = 0;
  std::wstring root_;
};

// A top-level window like the host's: offers its messages to the view controller first,
// releases the controller when destroyed, and ends the message loop.
class HostWindow {
 public:
  // `this` is passed as the create parameter so that WindowProc can store it at WM_NCCREATE.
  explicit HostWindow(const flutter::DartProject& project) {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = WindowProc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"VexaFlutterTestHost";
    RegisterClassW(&window_class);
    hwnd_ = CreateWindowExW(0, window_class.lpszClassName, L"host", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200, nullptr,
                            nullptr, window_class.hInstance, this);
    if (!hwnd_) return;
    // The controller is made after the window, so messages sent during CreateWindowExW reach no
    // controller.
    controller_ = std::make_unique<flutter::FlutterViewController>(300, 200, project);
  }
  ~HostWindow() {
    // If the loop already destroyed the window, WM_DESTROY has nulled hwnd_ and nothing more
    // happens here.
    if (hwnd_) DestroyWindow(hwnd_);
  }

  HWND hwnd() const { return hwnd_; }
  flutter::FlutterViewController* controller() const { return controller_.get(); }

  // Runs the message loop until the window is destroyed; false when the guard fired.
  bool RunUntilClosed(UINT guard_ms) {
    // Set only here, so a window destroyed later by the destructor posts no WM_QUIT that would
    // linger in the thread's queue.
    quit_on_destroy_ = true;
    // Timer id 1 is the guard; any WM_TIMER the controller does not take counts as the guard
    // firing.
    SetTimer(hwnd_, 1, guard_ms, nullptr);
    MSG message;
    // GetMessageW gives 0 on WM_QUIT and -1 on error; "> 0" stops on both.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    return !guard_fired_;
  }

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    // Messages before WM_NCCREATE find no user data, so self is null and they go to
    // DefWindowProcW.
    if (message == WM_NCCREATE) {
      SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams));
    }
    auto* self = reinterpret_cast<HostWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self && self->controller_) {
      // The controller sees each message first; a returned value ends handling, so a delegate that
      // consumes a message hides it from the timer and destroy branches below.
      if (auto result = self->controller_->HandleTopLevelWindowProc(hwnd, message, wparam, lparam)) return *result;
    }
    if (self && message == WM_TIMER) {
      self->guard_fired_ = true;
      DestroyWindow(hwnd);
      return 0;
    }
    if (self && message == WM_DESTROY) {
      // Releasing the controller with the window ends the engine, which is why an answer given
      // after the loop is refused.
      self->controller_.reset();
      self->hwnd_ = nullptr;
      // This quit message is what ends the loop in RunUntilClosed.
      if (self->quit_on_destroy_) PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }

  HWND hwnd_ = nullptr;
  bool guard_fired_ = false;
  bool quit_on_destroy_ = false;
  std::unique_ptr<flutter::FlutterViewController> controller_;
};

// Swaps in a wrapper log sink that collects lines and puts the previous sink back on destruction;
// mu_ lets Contains read while the sink appends.
class LogCapture {
 public:
  LogCapture() {
    previous_ = flutter::internal::SetWrapperLogSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { flutter::internal::SetWrapperLogSink(previous_); }
  bool Contains(std::string_view text) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  flutter::internal::WrapperLogSink previous_;
};

class ScriptedUi : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before each test creates its HostWindow; the unreadable-script test points
    // VEXA_UI_SCRIPT at a missing file and gets the error in the transcript.
    SetEnvironmentVariableW(L"VEXA_UI_SCRIPT", bundle_.script().c_str());
    SetEnvironmentVariableW(L"VEXA_UI_TRANSCRIPT", bundle_.transcript().c_str());
  }
  void TearDown() override {
    // Passing nullptr deletes the variables, so later tests start without them.
    SetEnvironmentVariableW(L"VEXA_UI_SCRIPT", nullptr);
    SetEnvironmentVariableW(L"VEXA_UI_TRANSCRIPT", nullptr);
  }
  Bundle bundle_;
};

TEST_F(ScriptedUi, ScriptDrivesTheHostChannelsAndTheTranscriptRecordsEveryReply) {
  bundle_.WriteScript(
      "{\"channel\":\"test/host\",\"method\":\"echo\",\"args\":{\"port\":7897,\"big\":{\"$int64\":1}}}\n"
      "{\"channel\":\"test/host\",\"method\":\"fail\"}\n"
      "this is not json\n"
      "{\"channel\":\"test/host\",\"method\":\"unknown\"}\n"
      "{\"channel\":\"test/nobody\",\"method\":\"ping\"}\n"
      "{\"channel\":\"test/host\",\"method\":\"never\",\"timeout_ms\":150}\n"
      "{\"sleep_ms\":1}\n"
      "{\"channel\":\"test/host\",\"method\":\"twice\"}\n"
      "{\"channel\":\"test/host\",\"method\":\"worker\"}\n"
      "{\"channel\":\"window_manager\",\"method\":\"ensureInitialized\"}\n"
      "{\"channel\":\"url_launcher_windows\",\"method\":\"canLaunch\",\"args\":{\"url\":\"https://example.com\"}}\n"
      "{\"close\":true}\n"
      "{\"channel\":\"test/host\",\"method\":\"echo\",\"args\":\"after close\"}\n");
  // Created before the host so wrapper lines from the whole run are kept.
  LogCapture log;
  HostWindow host(flutter::DartProject(bundle_.data()));
  ASSERT_NE(host.hwnd(), nullptr);
  auto* controller = host.controller();
  ASSERT_NE(controller->engine(), nullptr);
  ASSERT_NE(controller->view(), nullptr);

  auto* engine = controller->engine();
  ScreenRetrieverWindowsPluginCApiRegisterWithRegistrar(
      engine->GetRegistrarForPlugin("ScreenRetrieverWindowsPluginCApi"));
  TrayManagerPluginRegisterWithRegistrar(engine->GetRegistrarForPlugin("TrayManagerPlugin"));
  UrlLauncherWindowsRegisterWithRegistrar(engine->GetRegistrarForPlugin("UrlLauncherWindows"));
  WindowManagerPluginRegisterWithRegistrar(engine->GetRegistrarForPlugin("WindowManagerPlugin"));

  // Keeps the "never" result alive past the loop; because it is never answered, the script's 150
  // ms timeout records "timeout".
  std::vector<std::unique_ptr<flutter::MethodResult<EncodableValue>>> never_answered;
  // Starts true; any handler call on another thread clears it for good.
  std::atomic<bool> handled_on_ui_thread{true};
  const DWORD ui_thread = GetCurrentThreadId();
  flutter::MethodChannel<EncodableValue> channel(engine->messenger(), "test/host",
                                                 &flutter::StandardMethodCodec::GetInstance());
  channel.SetMethodCallHandler([&](const flutter::MethodCall<EncodableValue>& call, auto result) {
    if (GetCurrentThreadId() != ui_thread) handled_on_ui_thread = false;
    const std::string& method = call.method_name();
    if (method == "echo") {
      result->Success(*call.arguments());
    } else if (method == "fail") {
      result->Error("invalid_arguments", "参数无效");
    } else if (method == "never") {
      never_answered.push_back(std::move(result));
    } else if (method == "twice") {
      // A second answer to the same call; the transcript keeps only the first, and the log records
      // the refused Error.
      result->Success(EncodableValue(1));
      result->Error("second", "refused");
    } else if (method == "worker") {
      // The detached worker answers off the UI thread; the transcript still records "from worker".
      std::thread([result = std::move(result)] { result->Success(EncodableValue("from worker")); }).detach();
    } else {
      result->NotImplemented();
    }
  });

  // The UI side handles no channels: a call from the host gets "not implemented" later,
  // on the UI thread.
  bool ui_call_not_implemented = false;
  // The third callback is the not-implemented slot; it records whether it ran on the UI thread.
  channel.InvokeMethod("hello", nullptr,
                       std::make_unique<flutter::MethodResultFunctions<EncodableValue>>(
                           nullptr, nullptr, [&] { ui_call_not_implemented = GetCurrentThreadId() == ui_thread; }));
  // Not answered inside InvokeMethod; the answer only comes while the message loop runs.
  EXPECT_FALSE(ui_call_not_implemented);

  HWND view = controller->view()->GetNativeWindow();
  ASSERT_NE(view, nullptr);
  SetParent(view, host.hwnd());
  int frames_seen = 0;
  // Counts only the next frame; ForceRedraw should produce exactly one.
  engine->SetNextFrameCallback([&frames_seen] { ++frames_seen; });
  controller->ForceRedraw();

  // True only if the script's close destroyed the window before the 30-second guard.
  ASSERT_TRUE(host.RunUntilClosed(30000)) << "the script did not close the window in time";
  EXPECT_EQ(frames_seen, 1);
  EXPECT_TRUE(ui_call_not_implemented);
  EXPECT_TRUE(handled_on_ui_thread);
  EXPECT_TRUE(log.Contains("second answer (Error) to the same call refused"));

  EXPECT_EQ(
      bundle_.TranscriptLines(),
      (std::vector<std::string>{
          R"({"channel":"test/host","method":"echo","reply":"success","value":{"big":1,"port":7897}})",
          R"({"channel":"test/host","method":"fail","reply":"error","code":"invalid_arguments","message":"参数无效"})",
          R"({"line":3,"malformed":"not valid JSON"})",
          R"({"channel":"test/host","method":"unknown","reply":"not_implemented"})",
          R"({"channel":"test/nobody","method":"ping","reply":"not_implemented"})",
          R"({"channel":"test/host","method":"never","reply":"timeout"})",
          R"({"channel":"test/host","method":"twice","reply":"success","value":1})",
          R"({"channel":"test/host","method":"worker","reply":"success","value":"from worker"})",
          R"({"channel":"window_manager","method":"ensureInitialized","reply":"success","value":null})",
          R"({"channel":"url_launcher_windows","method":"canLaunch","reply":"success","value":true})",
      }));

  // Answering after the engine ended is refused by the embedding, never written.
  ASSERT_EQ(never_answered.size(), 1u);
  // The controller was released on WM_DESTROY, so this late answer adds nothing; the transcript
  // stays at 10 lines.
  never_answered[0]->Success(EncodableValue("late"));
  EXPECT_EQ(bundle_.TranscriptLines().size(), 10u);
}

TEST_F(ScriptedUi, AnUnreadableScriptIsReportedInTheTranscript) {
  SetEnvironmentVariableW(L"VEXA_UI_SCRIPT", (bundle_.data() + L"\\missing.jsonl").c_str());
  HostWindow host(flutter::DartProject(bundle_.data()));
  ASSERT_NE(host.controller()->engine(), nullptr);
  bool drew = false;
  // Nothing in the script closes the window, so the first frame posts WM_CLOSE, which
  // DefWindowProcW turns into DestroyWindow.
  host.controller()->engine()->SetNextFrameCallback([&] {
    drew = true;
    PostMessageW(host.hwnd(), WM_CLOSE, 0, 0);
  });
  ASSERT_TRUE(host.RunUntilClosed(30000));
  EXPECT_TRUE(drew);
  auto lines = bundle_.TranscriptLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("error":"the UI script cannot be read")"), std::string::npos) << lines[0];
}

// Consumes only WM_APP + 5, counting it through user_data and answering 42; returning false passes
// every other message on.
bool ConsumeAppMessage(HWND, UINT message, WPARAM, LPARAM, void* user_data, LRESULT* result) {
  if (message != WM_APP + 5) return false;
  ++*static_cast<int*>(user_data);
  *result = 42;
  return true;
}

TEST_F(ScriptedUi, TopLevelDelegatesGetTheHostMessagesFirst) {
  bundle_.WriteScript("");
  HostWindow host(flutter::DartProject(bundle_.data()));
  auto* controller = host.controller();
  ASSERT_NE(controller->engine(), nullptr);
  int consumed = 0;
  auto registrar = controller->engine()->GetRegistrarForPlugin("TestPlugin");
  // Asking again with the same name gives the same registrar.
  EXPECT_EQ(registrar, controller->engine()->GetRegistrarForPlugin("TestPlugin"));
  FlutterDesktopPluginRegistrarRegisterTopLevelWindowProcDelegate(registrar, ConsumeAppMessage, &consumed);

  // The direct call and SendMessageW through WindowProc both reach the delegate, hence consumed
  // ends at 2; WM_APP + 6 is not consumed and gives nullopt.
  EXPECT_EQ(controller->HandleTopLevelWindowProc(host.hwnd(), WM_APP + 5, 0, 0), std::optional<LRESULT>(42));
  EXPECT_EQ(controller->HandleTopLevelWindowProc(host.hwnd(), WM_APP + 6, 0, 0), std::nullopt);
  EXPECT_EQ(SendMessageW(host.hwnd(), WM_APP + 5, 0, 0), 42);
  EXPECT_EQ(consumed, 2);

  FlutterDesktopPluginRegistrarUnregisterTopLevelWindowProcDelegate(registrar, ConsumeAppMessage);
  // After unregistering, WM_APP + 5 is no longer consumed.
  EXPECT_EQ(controller->HandleTopLevelWindowProc(host.hwnd(), WM_APP + 5, 0, 0), std::nullopt);
  EXPECT_EQ(FlutterDesktopViewGetHWND(FlutterDesktopPluginRegistrarGetView(registrar)),
            controller->view()->GetNativeWindow());
}

TEST(FlutterViewController, WithoutIcuDataThereIsNoEngineAndNoView) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  // The folder does not exist, so there is no icudtl.dat.
  flutter::FlutterViewController controller(100, 100, flutter::DartProject(std::wstring(temp) + L"no-such-bundle"));
  EXPECT_EQ(controller.engine(), nullptr);
  EXPECT_EQ(controller.view(), nullptr);
  // With no engine, ForceRedraw still returns normally and HandleTopLevelWindowProc consumes
  // nothing.
  controller.ForceRedraw();
  EXPECT_EQ(controller.HandleTopLevelWindowProc(nullptr, WM_APP, 0, 0), std::nullopt);
}

TEST(FlutterDesktopDpi, MatchesTheSystemAndFallsBackTo96) {
  HMONITOR monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  HDC screen = GetDC(nullptr);
  // LOGPIXELSX of the screen DC is the expected DPI for the primary monitor; a null monitor must
  // give 96.
  UINT system_dpi = static_cast<UINT>(GetDeviceCaps(screen, LOGPIXELSX));
  ReleaseDC(nullptr, screen);
  EXPECT_EQ(FlutterDesktopGetDpiForMonitor(monitor), system_dpi);
  EXPECT_EQ(FlutterDesktopGetDpiForMonitor(nullptr), 96u);
}

}  // namespace
