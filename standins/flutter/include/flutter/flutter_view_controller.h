#pragma once
// Runs a UI bundle in a view: an engine plus the child window it draws into. Owned by
// the UI thread.
#include <memory>
#include <optional>

#include <flutter/dart_project.h>
#include <flutter/flutter_engine.h>
#include <flutter/flutter_view.h>
#include <flutter_windows.h>

namespace flutter {

class FlutterViewController {
 public:
  // Starts the engine for `project` in a view of width x height pixels. On failure
  // engine() and view() are null.
  FlutterViewController(int width, int height, const DartProject& project);
  // Destroys the view and shuts the engine down.
  ~FlutterViewController();
  FlutterViewController(const FlutterViewController&) = delete;
  FlutterViewController& operator=(const FlutterViewController&) = delete;

  FlutterEngine* engine() const { return engine_.get(); }
  FlutterView* view() const { return view_.get(); }

  // Schedules one frame.
  void ForceRedraw();

  // Offers a message of the host's top-level window to the engine and its plug-ins; a
  // value when one of them consumed it.
  std::optional<LRESULT> HandleTopLevelWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

 private:
  std::unique_ptr<FlutterEngine> engine_;
  std::unique_ptr<FlutterView> view_;
  FlutterDesktopViewControllerRef controller_ = nullptr;
};

}  // namespace flutter
