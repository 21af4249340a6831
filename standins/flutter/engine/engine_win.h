#pragma once
// The stand-in engine behind the C API's opaque handles. Everything here is owned by
// and runs on the UI thread (the thread that created the engine), except where a
// comment says otherwise.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <flutter_windows.h>

#include "standins/flutter/engine/channel_router.h"
#include "standins/flutter/engine/script_player.h"
#include "standins/flutter/engine/task_runner_win.h"
#include "standins/flutter/engine/transcript_file_win.h"
#include "standins/flutter/engine/view_window_win.h"

struct FlutterDesktopMessenger {
  FlutterDesktopEngine* engine;
};

struct FlutterDesktopView {
  explicit FlutterDesktopView(int width, int height) : window(width, height) {}
  flutter::standin::ViewWindow window;
};

struct FlutterDesktopPluginRegistrar {
  FlutterDesktopEngine* engine;
  FlutterDesktopOnPluginRegistrarDestroyed on_destroyed = nullptr;
};

struct FlutterDesktopEngine {
  // Null when the properties are unusable (the reason is logged).
  static std::unique_ptr<FlutterDesktopEngine> Create(const FlutterDesktopEngineProperties& properties);
  ~FlutterDesktopEngine();

  // Starts the engine; with a view its frames start, and the UI script with them.
  bool Run();
  void AttachView(FlutterDesktopView* view) { view_ = view; }
  FlutterDesktopView* view() const { return view_; }

  void ScheduleFrame();
  void SetNextFrameCallback(VoidCallback callback, void* user_data) { next_frame_ = {callback, user_data}; }
  void ReloadSystemFonts();

  FlutterDesktopMessengerRef messenger() { return &messenger_; }
  FlutterDesktopPluginRegistrarRef Registrar(const std::string& plugin_name);
  void AddWindowProcDelegate(FlutterDesktopWindowProcCallback delegate, void* user_data);
  void RemoveWindowProcDelegate(FlutterDesktopWindowProcCallback delegate);
  bool HandleTopLevelWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result);

  flutter::standin::ChannelRouter& router() { return router_; }
  // A message from the host to the UI side. The UI script registers no receivers, so
  // the reply (if asked for) is the empty one, delivered later on the UI thread. Any
  // thread.
  void SendToUi(FlutterDesktopBinaryReply reply, void* user_data);

 private:
  FlutterDesktopEngine() = default;
  void DrawFrame();
  void StartScript();
  void FlushUiReplies();
  std::wstring StatusText() const;

  std::wstring assets_path_, icu_data_path_, aot_library_path_;
  std::vector<std::string> entrypoint_arguments_;

  FlutterDesktopMessenger messenger_{this};
  flutter::standin::ChannelRouter router_{&messenger_};
  std::unique_ptr<flutter::standin::TaskRunner> tasks_;
  FlutterDesktopView* view_ = nullptr;
  bool running_ = false;
  bool frame_scheduled_ = false;
  uint64_t frames_ = 0;
  std::pair<VoidCallback, void*> next_frame_{nullptr, nullptr};

  std::map<std::string, std::unique_ptr<FlutterDesktopPluginRegistrar>> registrars_;
  std::vector<std::pair<FlutterDesktopWindowProcCallback, void*>> window_proc_delegates_;
  std::mutex ui_replies_mu_;
  std::vector<std::pair<FlutterDesktopBinaryReply, void*>> ui_replies_;

  std::wstring script_name_;
  std::unique_ptr<flutter::standin::Transcript> transcript_;
  std::unique_ptr<flutter::script::ScriptPlayer> player_;
  std::thread player_thread_;
};

struct FlutterDesktopViewController {
  std::unique_ptr<FlutterDesktopEngine> engine;
  std::unique_ptr<FlutterDesktopView> view;
};
