#pragma once
// The main window: a Win32Window whose client area is the UI view. It starts the engine
// with the UI bundle, registers the plug-ins and the native channels, stays hidden until
// the first frame, runs tasks posted to the UI thread (kUiTaskMessage) and, whenever it
// is destroyed or the Windows session ends, puts back the user's proxy settings if a
// backup of them exists.
// Owned and used by the UI thread only.
#include <flutter/dart_project.h>
#include <flutter/flutter_view_controller.h>

#include <memory>

#include "host/win32_window.h"

namespace vexa::host {

class FlutterWindow : public Win32Window {
 public:
  explicit FlutterWindow(const flutter::DartProject& project);
  ~FlutterWindow() override;

 protected:
  LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept override;
  bool OnCreate() override;
  void OnDestroy() override;

 private:
  LRESULT HandleSessionEnd(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  flutter::DartProject project_;
  std::unique_ptr<flutter::FlutterViewController> flutter_controller_;
};

}  // namespace vexa::host
