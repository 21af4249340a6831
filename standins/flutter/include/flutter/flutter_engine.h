#pragma once
// The engine running a UI bundle. Owned by the UI thread; every method runs there.
#include <functional>
#include <memory>
#include <string>

#include <flutter/binary_messenger.h>
#include <flutter/dart_project.h>
#include <flutter_windows.h>

namespace flutter {

class BinaryMessengerImpl;

class FlutterEngine {
 public:
  // Creates (does not run) an engine for `project`. A missing path leaves the engine
  // without a C engine: Run() then fails.
  explicit FlutterEngine(const DartProject& project);
  ~FlutterEngine();
  FlutterEngine(const FlutterEngine&) = delete;
  FlutterEngine& operator=(const FlutterEngine&) = delete;

  // Runs the engine without a view. False when it is not available or already runs.
  bool Run();
  bool Run(const char* entry_point);

  // Shuts the engine down, unless a view controller owns it.
  void ShutDown();

  // The messenger for channels to the UI; valid as long as this object lives.
  BinaryMessenger* messenger();

  // `callback` runs once, on the UI thread, after the next frame is drawn.
  void SetNextFrameCallback(std::function<void()> callback);

  void ReloadSystemFonts();

  FlutterDesktopPluginRegistrarRef GetRegistrarForPlugin(const std::string& plugin_name);

 private:
  friend class FlutterViewController;

  // Hands the C engine to a view controller, which then owns and shuts it down.
  FlutterDesktopEngineRef RelinquishEngine();

  FlutterDesktopEngineRef engine_ = nullptr;
  bool owns_engine_ = true;
  bool has_been_run_ = false;
  std::unique_ptr<BinaryMessengerImpl> messenger_;
  std::function<void()> next_frame_callback_;
};

}  // namespace flutter
