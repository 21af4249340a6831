/*
 * Wraps a C engine handle. The constructor builds the engine properties from the project and
 * creates the messenger wrapper; Run starts a viewless engine at most once; ShutDown drops the
 * messenger and destroys the handle unless RelinquishEngine handed it to a view controller.
 */
#include <flutter/flutter_engine.h>

#include <vector>

#include "standins/flutter/codec/wrapper_log.h"
#include "standins/flutter/wrapper/binary_messenger_impl.h"

namespace flutter {

FlutterEngine::FlutterEngine(const DartProject& project) {
  std::vector<const char*> argv;
  for (const auto& arg : project.dart_entrypoint_arguments()) argv.push_back(arg.c_str());

  FlutterDesktopEngineProperties properties{};
  properties.assets_path = project.assets_path().c_str();
  properties.icu_data_path = project.icu_data_path().c_str();
  properties.aot_library_path = project.aot_library_path().c_str();
  // An empty entry point becomes NULL, which the C side takes as the default.
  properties.dart_entrypoint = project.dart_entrypoint().empty() ? nullptr : project.dart_entrypoint().c_str();
  properties.dart_entrypoint_argc = static_cast<int>(argv.size());
  properties.dart_entrypoint_argv = argv.empty() ? nullptr : argv.data();

  engine_ = FlutterDesktopEngineCreate(&properties);
  if (!engine_) {
    internal::LogWrapperMessage("engine could not be created");
    return;
  }
  messenger_ = std::make_unique<BinaryMessengerImpl>(FlutterDesktopEngineGetMessenger(engine_));
}

FlutterEngine::~FlutterEngine() { ShutDown(); }

bool FlutterEngine::Run() { return Run(nullptr); }

bool FlutterEngine::Run(const char* entry_point) {
  if (!engine_ || has_been_run_) return false;
  // A failed run leaves has_been_run_ false, so Run may be tried again.
  has_been_run_ = FlutterDesktopEngineRun(engine_, entry_point);
  return has_been_run_;
}

void FlutterEngine::ShutDown() {
  // Handlers go first so that no message reaches a handler of a dying engine.
  messenger_.reset();
  if (engine_ && owns_engine_) FlutterDesktopEngineDestroy(engine_);
  engine_ = nullptr;
}

BinaryMessenger* FlutterEngine::messenger() { return messenger_.get(); }

namespace {
void RunNextFrameCallback(void* user_data) {
  auto* engine_callback = static_cast<std::function<void()>*>(user_data);
  // Take it out first: the callback may install the next one.
  std::function<void()> callback = std::move(*engine_callback);
  *engine_callback = nullptr;
  if (callback) callback();
}
}  // namespace

void FlutterEngine::SetNextFrameCallback(std::function<void()> callback) {
  if (!engine_) return;
  next_frame_callback_ = std::move(callback);
  // Passing the member's address means a later call replaces the function that the pending C
  // callback will run.
  FlutterDesktopEngineSetNextFrameCallback(engine_, RunNextFrameCallback, &next_frame_callback_);
}

void FlutterEngine::ReloadSystemFonts() {
  if (engine_) FlutterDesktopEngineReloadSystemFonts(engine_);
}

FlutterDesktopPluginRegistrarRef FlutterEngine::GetRegistrarForPlugin(const std::string& plugin_name) {
  if (!engine_) return nullptr;
  return FlutterDesktopEngineGetPluginRegistrar(engine_, plugin_name.c_str());
}

FlutterDesktopEngineRef FlutterEngine::RelinquishEngine() {
  // engine_ stays set for the other methods, but ShutDown no longer destroys it; the view
  // controller does.
  owns_engine_ = false;
  return engine_;
}

}  // namespace flutter
