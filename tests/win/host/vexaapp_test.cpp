// vexaapp.exe run from a sandboxed copy of the install folder: start-up lines, an
// incomplete bundle, a second instance, a mutex held without a window, UI tasks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "tests/win/host/process_fixture.h"

namespace vexa::host::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr wchar_t kWindowClass[] = L"FLUTTER_RUNNER_WIN32_WINDOW";
constexpr UINT kUiTaskMessage = 0x84EF;

// UTF-8 texts of the prompts (caption and the two texts the tests provoke).
const std::string kCaption = "caption: Vexa\xE5\x8A\xA0\xE9\x80\x9F\xE5\x99\xA8";
const std::string kBundleText =
    "text: \xE7\xA8\x8B\xE5\xBA\x8F\xE8\xB5\x84\xE6\xBA\x90\xE4\xB8\x8D\xE5\xAE\x8C\xE6\x95\xB4";  // 程序资源不完整
const std::string kNoWindowText =
    "text: \xE6\xA3\x80\xE6\xB5\x8B\xE5\x88\xB0\xE5\xB7\xB2\xE6\x9C\x89\xE5\xAE\x9E\xE4\xBE\x8B";  // 检测到已有实例

// Expects every fragment in `lines`, each after the one before.
void ExpectInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& fragments) {
  size_t at = 0;
  for (const auto& fragment : fragments) {
    size_t found = IndexOf(lines, fragment, at);
    ASSERT_LT(found, lines.size()) << "missing, or out of order: " << fragment;
    at = found + 1;
  }
}

HWND FindMainWindowOf(DWORD process_id) {
  HWND window = nullptr;
  while ((window = FindWindowExW(nullptr, window, kWindowClass, nullptr)) != nullptr) {
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == process_id) return window;
  }
  return nullptr;
}

class Vexaapp : public ::testing::Test {
 protected:
  void SetUp() override {
    // What the host needs of the install folder: itself, the libraries beside it, the UI bundle.
    for (const auto& entry : fs::directory_iterator(fs::path(VEXA_TEST_DIST_DIR))) {
      const fs::path name = entry.path().filename();
      if (name == "vexaapp.exe" || name == "data" || name.extension() == ".dll") {
        fs::copy(entry.path(), sandbox_.install() / name, fs::copy_options::recursive);
      }
    }
    WriteScript("");
  }

  void WriteScript(const std::string& script) { std::ofstream(script_path(), std::ios::binary) << script; }

  std::map<std::wstring, std::wstring> Environment() const {
    return sandbox_.Environment({{L"VEXA_PROMPT_LOG", prompts_path().wstring()},
                                 {L"VEXA_UI_SCRIPT", script_path().wstring()},
                                 {L"VEXA_UI_TRANSCRIPT", (sandbox_.root() / "transcript.jsonl").wstring()}});
  }

  fs::path vexaapp() const { return sandbox_.install() / "vexaapp.exe"; }

  // Runs the host with a script that starts the core, makes `call` (a script line that
  // gives up on its reply early) and closes the window; `core_environment` steers the
  // development core.
  ProcessResult CloseDuringCoreCall(const std::string& call,
                                    const std::map<std::wstring, std::wstring>& core_environment = {}) {
    WriteScript("{\"channel\":\"vexaapp/core\",\"method\":\"startup\"}\n" + call + "\n{\"close\":true}\n");
    auto environment = Environment();
    for (const auto& [name, value] : core_environment) environment[name] = value;
    return RunProcess(vexaapp(), L"", environment, sandbox_.root(), 60000);
  }
  fs::path script_path() const { return sandbox_.root() / "ui.jsonl"; }
  fs::path prompts_path() const { return sandbox_.root() / "prompts.txt"; }
  std::string Prompts() const { return ReadFileText(prompts_path()).value_or(""); }
  std::vector<std::string> TempBootstrapLog() const { return ReadLogLines(sandbox_.temp() / "vexaapp-bootstrap.log"); }

  Sandbox sandbox_;
};

// Started elsewhere without its UI bundle: the working directory moves to the install
// folder, every start-up step is logged, and the user is told; exit code 1.
TEST_F(Vexaapp, IncompleteBundleExitsWithOne) {
  fs::remove_all(sandbox_.install() / "data");
  ProcessResult result = RunProcess(vexaapp(), L"--route x", Environment(), sandbox_.root());
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exit_code, 1u);

  ExpectInOrder(
      TempBootstrapLog(),
      {"[bootstrap] wWinMain enter", "[bootstrap] working directory set to executable dir",
       "[bootstrap] CoInitializeEx ok", "[bootstrap] InitCrashLogger enter",
       "[native/app] vexaapp runner started version=1.0.41+42 pid=", "[native/app] log targets: ok=",
       "[bootstrap] InitCrashLogger done", "[native/preflight] cwd=" + sandbox_.install().string(),
       "[native/preflight] icudtl.dat missing err=3", "[native/preflight] flutter_windows.dll ok",
       "[native/preflight] core.dll ", "[native/app] bundle incomplete: run vexaapp.exe from its install folder"});
  // Application targets hold the tagged lines only.
  auto app_log = ReadLogLines(sandbox_.local_app_data() / "vexaapp/logs/vexaapp.log");
  EXPECT_LT(IndexOf(app_log, "[native/app] bundle incomplete"), app_log.size());
  EXPECT_EQ(IndexOf(app_log, "[bootstrap]"), app_log.size());
  EXPECT_EQ(IndexOf(TempBootstrapLog(), "creating main window"), TempBootstrapLog().size());

  const std::string prompts = Prompts();
  EXPECT_THAT(prompts, HasSubstr(kCaption + "\n" + kBundleText));
}

// A normal run: window created with the plug-ins and channels in order, closed by the
// UI, exit code 0.
TEST_F(Vexaapp, RunsUntilTheWindowCloses) {
  WriteScript("{\"close\":true}\n");
  ProcessResult result = RunProcess(vexaapp(), L"-V", Environment(), sandbox_.root());
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exit_code, 0u);

  ExpectInOrder(
      TempBootstrapLog(),
      {"[bootstrap] InitCrashLogger done", "[native/preflight] icudtl.dat ok", "[native/app] creating main window",
       "[bootstrap] creating main window", "[bootstrap] FlutterViewController constructing",
       "[bootstrap] FlutterViewController constructed", "[bootstrap] RegisterPlugins done",
       "[bootstrap] RegisterCoreRequestChannel done", "[bootstrap] RegisterSystemProxyChannel done",
       "[bootstrap] native channels registered", "[native/app] main window created"});
  EXPECT_EQ(Prompts(), "");
}

// A second start raises the first instance's (minimised) window and exits with 0
// without a prompt; the first instance ignores a UI task message without a task.
TEST_F(Vexaapp, SecondInstanceFocusesTheFirst) {
  RunningProcess first(vexaapp(), L"", Environment(), sandbox_.root());
  ASSERT_TRUE(first.started());
  HWND window = nullptr;
  ASSERT_TRUE(WaitUntil([&] {
    window = FindMainWindowOf(first.id());
    return window != nullptr && IsWindowVisible(window);
  })) << "the first instance's window never became visible";

  // A UI task message with a null lParam is consumed without effect.
  ASSERT_TRUE(PostMessageW(window, kUiTaskMessage, 0, 0));
  DWORD_PTR ignored = 0;
  ASSERT_NE(SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_BLOCK, 10000, &ignored), 0);
  EXPECT_TRUE(first.running());

  ShowWindow(window, SW_MINIMIZE);
  ASSERT_TRUE(WaitUntil([&] { return IsIconic(window) != FALSE; }));

  ProcessResult second = RunProcess(vexaapp(), L"", Environment(), sandbox_.root());
  ASSERT_TRUE(second.finished);
  EXPECT_EQ(second.exit_code, 0u);
  EXPECT_FALSE(IsIconic(window));
  EXPECT_TRUE(IsWindowVisible(window));
  EXPECT_EQ(Prompts(), "");
  auto app_log = ReadLogLines(sandbox_.local_app_data() / "vexaapp/logs/vexaapp.log");
  EXPECT_LT(IndexOf(app_log, "[native/app] second instance detected, focused existing window"), app_log.size());
  EXPECT_TRUE(first.running());

  PostMessageW(window, WM_CLOSE, 0, 0);
  ProcessResult closed = first.Wait(30000);
  ASSERT_TRUE(closed.finished);
  EXPECT_EQ(closed.exit_code, 0u);
}

// The mutex is held but no main window of ours exists (a hung or starting instance): the
// user is told and the process exits with 0. A window of the same class that another
// program built with the UI toolkit shows is not ours: it is left alone.
TEST_F(Vexaapp, MutexHeldWithoutWindowPromptsAndExits) {
  HANDLE mutex = CreateMutexW(nullptr, TRUE, L"Global\\vexaapp.single_instance");
  ASSERT_NE(mutex, nullptr);
  ASSERT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << "another vexaapp runs in this prefix";
  WNDCLASSW foreign_class{};
  foreign_class.lpfnWndProc = DefWindowProcW;
  foreign_class.hInstance = GetModuleHandleW(nullptr);
  foreign_class.lpszClassName = kWindowClass;
  ASSERT_NE(RegisterClassW(&foreign_class), 0);
  HWND foreign = CreateWindowExW(0, kWindowClass, L"another program", WS_OVERLAPPEDWINDOW | WS_MINIMIZE, 0, 0, 200, 200,
                                 nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(foreign, nullptr);

  ProcessResult result = RunProcess(vexaapp(), L"", Environment(), sandbox_.root());
  CloseHandle(mutex);
  const bool foreign_raised = IsWindowVisible(foreign) != FALSE;
  DestroyWindow(foreign);
  UnregisterClassW(kWindowClass, GetModuleHandleW(nullptr));
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exit_code, 0u);
  EXPECT_FALSE(foreign_raised) << "another program's window was raised";
  EXPECT_THAT(Prompts(), HasSubstr(kCaption + "\n" + kNoWindowText));
  auto lines = TempBootstrapLog();
  EXPECT_LT(IndexOf(lines, "[native/app] mutex busy but main window not found (stale/hung process?)"), lines.size());
  EXPECT_EQ(IndexOf(lines, "creating main window"), lines.size());
  EXPECT_EQ(IndexOf(lines, "ClearSystemProxyOnLaunch"), lines.size()) << "a second launch repaired the proxy";
}

constexpr char kConnectGivingUpEarly[] =
    R"({"channel":"vexaapp/core","method":"connect","args":{"tag":"hk-1","mode":"rule"},"timeout_ms":200})";

// Closing the window while a core call hangs: the call gets a few seconds, then the
// process ends on its own, and the next launch starts normally.
TEST_F(Vexaapp, ClosingDuringAHungCoreCallLeavesNoProcessBehind) {
  ProcessResult result = CloseDuringCoreCall(kConnectGivingUpEarly, {{L"VEXA_DEVCORE_BLOCK", L"Connect"}});  // for good
  ASSERT_TRUE(result.finished) << "the host stayed behind its closed window";
  EXPECT_EQ(result.exit_code, 0u);
  auto app_log = ReadLogLines(sandbox_.local_app_data() / "vexaapp/logs/vexaapp.log");
  EXPECT_LT(IndexOf(app_log, "[native/app] core call still running after the window closed; ending the process"),
            app_log.size());

  WriteScript("{\"close\":true}\n");
  ProcessResult next = RunProcess(vexaapp(), L"", Environment(), sandbox_.root());
  ASSERT_TRUE(next.finished);
  EXPECT_EQ(next.exit_code, 0u);
  EXPECT_EQ(Prompts(), "");
  auto lines = TempBootstrapLog();
  EXPECT_EQ(IndexOf(lines, "mutex busy but main window not found"), lines.size());
}

// A core call that returns after the window closed, within the grace period: its reply
// is dropped rather than sent to an engine that is gone, and the process ends normally.
TEST_F(Vexaapp, AReplyAfterTheWindowClosedIsDropped) {
  ProcessResult result = CloseDuringCoreCall(
      kConnectGivingUpEarly,
      {{L"VEXA_DEVCORE_BLOCK", L"Connect"}, {L"VEXA_DEVCORE_BLOCK_MS", L"1000"}, {L"VEXA_DEVCORE_DRY_CONNECT", L"1"}});
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exit_code, 0u);
  auto bootstrap = TempBootstrapLog();
  EXPECT_LT(IndexOf(bootstrap, "[bootstrap] CoreRequest connect worker done"), bootstrap.size());
  EXPECT_EQ(IndexOf(bootstrap, "[native/crash]"), bootstrap.size());
  EXPECT_EQ(IndexOf(bootstrap, "core call still running"), bootstrap.size());
}

// Closing the window during the app-data wait (up to 30 s for the core's cache) ends the
// wait: the job finishes within the grace period and the process ends normally.
TEST_F(Vexaapp, ClosingDuringTheAppDataWaitEndsTheWait) {
  ProcessResult result =
      CloseDuringCoreCall(R"({"channel":"vexaapp/core","method":"getForceAppData","timeout_ms":300})");
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exit_code, 0u);
  auto bootstrap = TempBootstrapLog();
  EXPECT_LT(IndexOf(bootstrap, "[bootstrap] CoreRequest getForceAppData worker done"), bootstrap.size());
  EXPECT_EQ(IndexOf(bootstrap, "core call still running"), bootstrap.size());
}

// The executable carries the application icon (resource 101) and a manifest that runs it
// with the user's rights and per-monitor DPI awareness.
TEST(VexaappImage, IconAndManifest) {
  const fs::path image = fs::path(VEXA_TEST_DIST_DIR) / "vexaapp.exe";
  HMODULE module = LoadLibraryExW(image.wstring().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr);
  EXPECT_NE(FindResourceW(module, MAKEINTRESOURCEW(101), RT_GROUP_ICON), nullptr);
  HRSRC manifest = FindResourceW(module, MAKEINTRESOURCEW(1), RT_MANIFEST);
  ASSERT_NE(manifest, nullptr);
  const char* text = static_cast<const char*>(LockResource(LoadResource(module, manifest)));
  const std::string xml(text, SizeofResource(module, manifest));
  EXPECT_THAT(xml, HasSubstr("level=\"asInvoker\""));
  EXPECT_THAT(xml, HasSubstr(">PerMonitorV2<"));
  FreeLibrary(module);
}

}  // namespace
}  // namespace vexa::host::testing
