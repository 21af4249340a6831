// The main window in this process, on the stand-in engine: hidden until the UI's first
// frame, kept above the work area's bottom, runs posted UI tasks, and ends the message
// loop when closed.
#include <gtest/gtest.h>

#include <fstream>

#include "host/flutter_window.h"
#include "host/ui_task.h"
#include "tests/win/host/process_fixture.h"

namespace vexa::host::testing {
namespace {

namespace fs = std::filesystem;

// Runs this thread's messages until `condition` holds; false after `timeout_ms`.
// Remembers whether the quit message came by.
struct MessagePump {
  bool quit = false;

  bool Until(const std::function<bool()>& condition, DWORD timeout_ms = 20000) {
    const ULONGLONG deadline = GetTickCount64() + timeout_ms;
    while (!condition()) {
      if (GetTickCount64() >= deadline) return false;
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
          quit = true;
          continue;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
    }
    return true;
  }
};

bool ClassRegistered() {
  WNDCLASSEXW info{sizeof info};
  return GetClassInfoExW(GetModuleHandleW(nullptr), kWindowClassName, &info) != FALSE;
}

class MainWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty UI script: the view draws frames but the UI calls nothing.
    std::ofstream(sandbox_.root() / "ui.jsonl");
    SetEnvironmentVariableW(L"VEXA_UI_SCRIPT", (sandbox_.root() / "ui.jsonl").wstring().c_str());
    SetEnvironmentVariableW(L"VEXA_UI_TRANSCRIPT", (sandbox_.root() / "transcript.jsonl").wstring().c_str());
  }
  void TearDown() override {
    SetEnvironmentVariableW(L"VEXA_UI_SCRIPT", nullptr);
    SetEnvironmentVariableW(L"VEXA_UI_TRANSCRIPT", nullptr);
  }

  flutter::DartProject Project() const { return flutter::DartProject(fs::path(VEXA_TEST_DIST_DIR "/data").wstring()); }

  Sandbox sandbox_;
};

TEST_F(MainWindow, HiddenUntilTheFirstFrameThenShownAboveTheWorkAreaBottom) {
  RECT work_area;
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &work_area, 0));
  {
    FlutterWindow window(Project());
    // Taller than any work area: Create must shorten it.
    ASSERT_TRUE(window.Create(L"test", {10, 10}, {556, 5000}));
    HWND handle = window.GetHandle();
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(ClassRegistered());
    EXPECT_FALSE(IsWindowVisible(handle)) << "visible before the first frame";
    EXPECT_NE(GetWindow(handle, GW_CHILD), nullptr) << "the view is not the child content";

    MessagePump pump;
    ASSERT_TRUE(pump.Until([&] { return IsWindowVisible(handle) != FALSE; }));
    RECT rect;
    ASSERT_TRUE(GetWindowRect(handle, &rect));
    EXPECT_EQ(rect.bottom, work_area.bottom - 12);
    EXPECT_EQ(rect.top, 10);
    EXPECT_EQ(rect.right - rect.left, 556);
  }
  EXPECT_FALSE(ClassRegistered()) << "the class outlives the last window object";
}

TEST_F(MainWindow, RunsPostedTasksAndQuitsWhenClosed) {
  FlutterWindow window(Project());
  ASSERT_TRUE(window.Create(L"test", {10, 10}, {556, 400}));
  window.SetQuitOnClose(true);
  HWND handle = window.GetHandle();

  // The UI task window is this window now; tasks run in posting order, a null one is skipped.
  ASSERT_EQ(UiTaskWindow(), handle);
  std::vector<int> ran;
  ASSERT_TRUE(PostMessageW(handle, kUiTaskMessage, 0, 0));
  PostToUiThread([&] { ran.push_back(1); });
  PostToUiThread([&] { ran.push_back(2); });
  EXPECT_TRUE(ran.empty()) << "posted tasks ran on the posting call";
  MessagePump pump;
  ASSERT_TRUE(pump.Until([&] { return ran.size() == 2; }));
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));

  // WM_CLOSE destroys the window and posts the quit message.
  PostMessageW(handle, WM_CLOSE, 0, 0);
  ASSERT_TRUE(pump.Until([&] { return pump.quit; }));
  EXPECT_FALSE(IsWindow(handle));
  EXPECT_EQ(window.GetHandle(), nullptr);
}

}  // namespace
}  // namespace vexa::host::testing
