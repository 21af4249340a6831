// The C API exported by flutter_windows.dll, over the stand-in engine.
#include <cstdio>
#include <iostream>

#include <flutter_windows.h>

#include "standins/flutter/codec/wrapper_log.h"
#include "standins/flutter/engine/engine_win.h"

using flutter::internal::LogWrapperMessage;

// ---- View controller ---------------------------------------------------------------

FlutterDesktopViewControllerRef FlutterDesktopViewControllerCreate(int width, int height,
                                                                   FlutterDesktopEngineRef engine) {
  // Ownership is taken at once, so every early return below destroys the engine; a caller that
  // gets null must not destroy the engine again.
  std::unique_ptr<FlutterDesktopEngine> owned(engine);
  if (!owned) return nullptr;
  auto view = std::make_unique<FlutterDesktopView>(width, height);
  // GetLastError is read right after the failed creation, before any other call can change it.
  if (!view->window.ok()) {
    LogWrapperMessage("view controller: the view window cannot be created (error " + std::to_string(GetLastError()) +
                      ")");
    return nullptr;
  }
  // The view is attached before Run so that running starts its frames, and the UI script with
  // them.
  owned->AttachView(view.get());
  if (!owned->Run()) {
    LogWrapperMessage("view controller: the engine is already running");
    // Locals die in reverse order, so the view is freed before the engine's destructor runs;
    // detaching first keeps the engine from holding a dangling view pointer then.
    owned->AttachView(nullptr);
    return nullptr;
  }
  // From here the controller owns both the engine and the view, and Destroy frees them.
  auto* controller = new FlutterDesktopViewController{std::move(owned), std::move(view)};
  return controller;
}

void FlutterDesktopViewControllerDestroy(FlutterDesktopViewControllerRef controller) {
  if (!controller) return;
  controller->engine.reset();  // stops the script before the view goes
  controller->view.reset();
  delete controller;
}

FlutterDesktopEngineRef FlutterDesktopViewControllerGetEngine(FlutterDesktopViewControllerRef controller) {
  return controller ? controller->engine.get() : nullptr;
}

FlutterDesktopViewRef FlutterDesktopViewControllerGetView(FlutterDesktopViewControllerRef controller) {
  return controller ? controller->view.get() : nullptr;
}

void FlutterDesktopViewControllerForceRedraw(FlutterDesktopViewControllerRef controller) {
  if (controller) controller->engine->ScheduleFrame();
}

bool FlutterDesktopViewControllerHandleTopLevelWindowProc(FlutterDesktopViewControllerRef controller, HWND hwnd,
                                                          UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
  if (!controller) return false;
  return controller->engine->HandleTopLevelWindowProc(hwnd, message, wparam, lparam, result);
}

// ---- Engine --------------------------------------------------------------------------

FlutterDesktopEngineRef FlutterDesktopEngineCreate(const FlutterDesktopEngineProperties* engine_properties) {
  if (!engine_properties) return nullptr;
  // The caller takes ownership of the raw pointer; when Create rejects the properties, the null
  // result passes through.
  return FlutterDesktopEngine::Create(*engine_properties).release();
}

bool FlutterDesktopEngineDestroy(FlutterDesktopEngineRef engine) {
  // Deleting null does nothing, so this returns true for a null handle as well.
  delete engine;
  return true;
}

// The entry point argument is ignored; false also comes back when Run refuses, for example when
// the engine is already running.
bool FlutterDesktopEngineRun(FlutterDesktopEngineRef engine, const char* /*entry_point*/) {
  return engine && engine->Run();
}

void FlutterDesktopEngineReloadSystemFonts(FlutterDesktopEngineRef engine) {
  if (engine) engine->ReloadSystemFonts();
}

FlutterDesktopPluginRegistrarRef FlutterDesktopEngineGetPluginRegistrar(FlutterDesktopEngineRef engine,
                                                                        const char* plugin_name) {
  if (!engine || !plugin_name) return nullptr;
  return engine->Registrar(plugin_name);
}

FlutterDesktopMessengerRef FlutterDesktopEngineGetMessenger(FlutterDesktopEngineRef engine) {
  return engine ? engine->messenger() : nullptr;
}

void FlutterDesktopEngineSetNextFrameCallback(FlutterDesktopEngineRef engine, VoidCallback callback, void* user_data) {
  if (engine) engine->SetNextFrameCallback(callback, user_data);
}

// ---- View ------------------------------------------------------------------------------

HWND FlutterDesktopViewGetHWND(FlutterDesktopViewRef view) { return view ? view->window.hwnd() : nullptr; }

// ---- Messenger ---------------------------------------------------------------------------

bool FlutterDesktopMessengerSend(FlutterDesktopMessengerRef messenger, const char* channel, const uint8_t* /*message*/,
                                 const size_t /*message_size*/) {
  // Without a reply the message bytes go nowhere; true only says that the messenger, its engine
  // and the channel are all present.
  return messenger && messenger->engine && channel;
}

bool FlutterDesktopMessengerSendWithReply(FlutterDesktopMessengerRef messenger, const char* channel,
                                          const uint8_t* /*message*/, const size_t /*message_size*/,
                                          const FlutterDesktopBinaryReply reply, void* user_data) {
  if (!messenger || !messenger->engine || !channel) return false;
  // The message content is ignored; SendToUi queues the reply and later answers it with the empty
  // reply on the UI thread.
  messenger->engine->SendToUi(reply, user_data);
  return true;
}

void FlutterDesktopMessengerSendResponse(FlutterDesktopMessengerRef /*messenger*/,
                                         const FlutterDesktopMessageResponseHandle* handle, const uint8_t* data,
                                         size_t data_length) {
  // The messenger is ignored; the handle alone identifies the pending response, which the router's
  // static Respond completes.
  flutter::standin::ChannelRouter::Respond(handle, data, data_length);
}

void FlutterDesktopMessengerSetCallback(FlutterDesktopMessengerRef messenger, const char* channel,
                                        FlutterDesktopMessageCallback callback, void* user_data) {
  if (!messenger || !messenger->engine || !channel) return;
  messenger->engine->router().SetReceiver(channel, callback, user_data);
}

// ---- Plug-in registrar -------------------------------------------------------------------

FlutterDesktopMessengerRef FlutterDesktopPluginRegistrarGetMessenger(FlutterDesktopPluginRegistrarRef registrar) {
  return registrar ? registrar->engine->messenger() : nullptr;
}

FlutterDesktopViewRef FlutterDesktopPluginRegistrarGetView(FlutterDesktopPluginRegistrarRef registrar) {
  return registrar ? registrar->engine->view() : nullptr;
}

void FlutterDesktopPluginRegistrarSetDestructionHandler(FlutterDesktopPluginRegistrarRef registrar,
                                                        FlutterDesktopOnPluginRegistrarDestroyed callback) {
  if (registrar) registrar->on_destroyed = callback;
}

void FlutterDesktopPluginRegistrarRegisterTopLevelWindowProcDelegate(FlutterDesktopPluginRegistrarRef registrar,
                                                                     FlutterDesktopWindowProcCallback delegate,
                                                                     void* user_data) {
  // A null delegate is ignored, so it is never stored or called.
  if (registrar && delegate) registrar->engine->AddWindowProcDelegate(delegate, user_data);
}

void FlutterDesktopPluginRegistrarUnregisterTopLevelWindowProcDelegate(FlutterDesktopPluginRegistrarRef registrar,
                                                                       FlutterDesktopWindowProcCallback delegate) {
  if (registrar && delegate) registrar->engine->RemoveWindowProcDelegate(delegate);
}

// ---- Process-wide --------------------------------------------------------------------------

void FlutterDesktopResyncOutputStreams() {
  // The host reopened the C runtime's standard streams (for example on a new console):
  // drop buffered state and error flags so the next writes reach the new targets.
  std::fflush(stdout);
  std::fflush(stderr);
  // With synchronisation on, the C++ streams write through the C streams unbuffered, so they
  // follow the reopened FILE streams.
  std::ios::sync_with_stdio(true);
  // Clears the fail and bad bits left by writes to the old, closed targets, which would otherwise
  // make every later write a no-op.
  std::cout.clear();
  std::cerr.clear();
}
