#pragma once
// A top-level Win32 window with one child content window that fills its client area.
// Knows nothing of the UI view: FlutterWindow adds that through OnCreate, OnDestroy and
// HandleMessage. Owned and used by the UI thread only.
//
// The window class "FLUTTER_RUNNER_WIN32_WINDOW" is registered on the first Create and
// unregistered when the last Win32Window object is destroyed.
#include <windows.h>

#include <string>

namespace vexa::host {

inline constexpr wchar_t kWindowClassName[] = L"FLUTTER_RUNNER_WIN32_WINDOW";
inline constexpr int kAppIconResource = 101;

struct Point {
  int x = 0, y = 0;
};
struct Size {
  int width = 0, height = 0;
};

class Win32Window {
 public:
  Win32Window();
  virtual ~Win32Window();
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  // Creates the window, hidden, with `title` at `origin` and `size` in logical units
  // (scaled by the DPI of the monitor nearest the origin). Runs the Destroy steps first,
  // so OnDestroy also runs once before the window exists. True when the window exists
  // and OnCreate succeeded.
  bool Create(const std::wstring& title, const Point& origin, const Size& size);

  // Shows the window in its normal state and keeps it above the work area's bottom.
  // Returns whether it was visible before.
  bool Show();

  // Destroys the window (after OnDestroy); unregisters the class with the last object.
  void Destroy();

  // When set, destroying the window posts the quit message that ends the message loop.
  void SetQuitOnClose(bool quit_on_close) { quit_on_close_ = quit_on_close; }

  HWND GetHandle() const { return window_handle_; }

 protected:
  // Message handling after the static window procedure has found this object.
  virtual LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept;

  // Called at the end of Create; false makes Create fail.
  virtual bool OnCreate();

  // Called by Destroy before the window goes away.
  virtual void OnDestroy();

  // Makes `content` the child that fills the client area and has the focus.
  void SetChildContent(HWND content);

  RECT GetClientArea() const;

 private:
  static LRESULT CALLBACK WndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept;
  static Win32Window* FromHandle(HWND window);

  bool quit_on_close_ = false;
  HWND window_handle_ = nullptr;
  HWND child_content_ = nullptr;
};

}  // namespace vexa::host
