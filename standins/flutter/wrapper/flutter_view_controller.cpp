/*
 * Builds a FlutterEngine, hands its C handle to a new C view controller, and wraps the
 * controller's view. On either failure engine_ is reset and controller_ stays unset, so the
 * methods that check controller_ do nothing.
 */
#include <flutter/flutter_view_controller.h>

#include "standins/flutter/codec/wrapper_log.h"
#include "standins/flutter/wrapper/binary_messenger_impl.h"

namespace flutter {

FlutterViewController::FlutterViewController(int width, int height, const DartProject& project) {
  engine_ = std::make_unique<FlutterEngine>(project);
  if (!engine_->engine_) {
    engine_.reset();
    return;
  }
  controller_ = FlutterDesktopViewControllerCreate(width, height, engine_->RelinquishEngine());
  if (!controller_) {
    internal::LogWrapperMessage("view controller could not be created");
    // The C side destroyed the engine it was given.
    engine_->engine_ = nullptr;
    engine_.reset();
    return;
  }
  view_ = std::make_unique<FlutterView>(FlutterDesktopViewControllerGetView(controller_));
}

FlutterViewController::~FlutterViewController() {
  // Drops the message handlers before the C controller shuts the engine down, in the same order as
  // ShutDown.
  if (engine_) engine_->messenger_.reset();
  if (controller_) FlutterDesktopViewControllerDestroy(controller_);
}

void FlutterViewController::ForceRedraw() {
  if (controller_) FlutterDesktopViewControllerForceRedraw(controller_);
}

std::optional<LRESULT> FlutterViewController::HandleTopLevelWindowProc(HWND hwnd, UINT message, WPARAM wparam,
                                                                       LPARAM lparam) {
  if (!controller_) return std::nullopt;
  // Set only when the engine or a plug-in consumes the message; otherwise nullopt leaves the
  // message to the host.
  LRESULT result = 0;
  if (FlutterDesktopViewControllerHandleTopLevelWindowProc(controller_, hwnd, message, wparam, lparam, &result)) {
    return result;
  }
  return std::nullopt;
}

}  // namespace flutter
