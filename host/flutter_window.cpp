#include "host/flutter_window.h"

#include "host/core_bridge/core_request_channel.h"
#include "host/diagnostics/log_files.h"
#include "host/os_integration/channels.h"
#include "host/plugin_registrant.h"
#include "host/ui_task.h"
#include "host/window_placement_win.h"

namespace vexa::host {

FlutterWindow::FlutterWindow(const flutter::DartProject& project) : project_(project) {}

FlutterWindow::~FlutterWindow() { flutter_controller_.reset(); }

bool FlutterWindow::OnCreate() {
  if (!Win32Window::OnCreate()) return false;

  RECT frame = GetClientArea();
  LogBootstrap("FlutterViewController constructing");
  flutter_controller_.reset();
  flutter_controller_ =
      std::make_unique<flutter::FlutterViewController>(frame.right - frame.left, frame.bottom - frame.top, project_);
  LogBootstrap("FlutterViewController constructed");
  if (!flutter_controller_->engine() || !flutter_controller_->view()) {
    LogNative("app", "FlutterViewController init failed");
    LogBootstrap("FlutterViewController init failed");
    return false;
  }

  flutter::FlutterEngine* engine = flutter_controller_->engine();
  RegisterPlugins(engine);
  LogBootstrap("RegisterPlugins done");
  RegisterCoreRequestChannel(engine->messenger(), GetHandle());
  LogBootstrap("RegisterCoreRequestChannel done");
  RegisterSystemProxyChannel(engine->messenger());
  LogBootstrap("RegisterSystemProxyChannel done");
  RegisterDesktopLaunchChannel(engine->messenger());
  RegisterVpnTunnelChannel(engine->messenger());
  LogBootstrap("native channels registered");

  SetChildContent(flutter_controller_->view()->GetNativeWindow());
  FitAboveWorkAreaBottom(GetHandle());

  // Shown only once the UI has drawn its first frame; the forced redraw covers a frame
  // that completed before the callback was set.
  engine->SetNextFrameCallback([this]() {
    Show();
    FitAboveWorkAreaBottom(GetHandle());
  });
  flutter_controller_->ForceRedraw();
  return true;
}

void FlutterWindow::OnDestroy() {
  // Runs at the start of Create too, so a backup left by a run that died is restored
  // before the window exists.
  RestoreSystemProxyAtClose();
  // Replies still on their way (a core call or a tunnel worker finishing later) must not
  // reach an engine that is about to go.
  if (flutter_controller_) CloseUiTasks();
  flutter_controller_.reset();
  Win32Window::OnDestroy();
}

LRESULT FlutterWindow::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept {
  if (message == kUiTaskMessage) {
    RunPostedUiTask(lparam);
    return 0;
  }
  if (message == WM_QUERYENDSESSION || message == WM_ENDSESSION)
    return HandleSessionEnd(window, message, wparam, lparam);
  if (flutter_controller_) {
    if (auto result = flutter_controller_->HandleTopLevelWindowProc(window, message, wparam, lparam)) {
      return *result;
    }
  }
  if (message == WM_FONTCHANGE && flutter_controller_) flutter_controller_->engine()->ReloadSystemFonts();
  return Win32Window::HandleMessage(window, message, wparam, lparam);
}

// At log-off, shut-down and restart, and when the Restart Manager closes the program for
// an installer (ENDSESSION_CLOSEAPP), Windows sends these two messages and then ends the
// process without WM_DESTROY. The user's own proxy settings are therefore put back on
// WM_ENDSESSION itself; the answer to WM_QUERYENDSESSION is always yes, whatever the UI
// or a plug-in would say, so the host never holds a session end up.
LRESULT FlutterWindow::HandleSessionEnd(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_QUERYENDSESSION) {
    if (flutter_controller_) (void)flutter_controller_->HandleTopLevelWindowProc(window, message, wparam, lparam);
    return TRUE;
  }
  if (wparam == FALSE) return 0;  // another program cancelled the end of the session
  LogNative("app", (lparam & ENDSESSION_CLOSEAPP) != 0 ? "session end (close for update): restoring proxy settings"
                                                       : "session end: restoring proxy settings");
  RestoreSystemProxyAtSessionEnd();
  if (flutter_controller_) (void)flutter_controller_->HandleTopLevelWindowProc(window, message, wparam, lparam);
  // The Restart Manager expects the program to close (a close the UI could turn into
  // hiding the window would not do); a log-off ends it anyway.
  if ((lparam & ENDSESSION_CLOSEAPP) != 0) DestroyWindow(window);
  return 0;
}

}  // namespace vexa::host
