#pragma once
// The view's child window: where frames are "drawn". It paints a plain background and
// a status line in the system message font.
#include <string>

#include <windows.h>

namespace flutter::standin {

class ViewWindow {
 public:
  // A visible child window of width x height under the message-only parent until the
  // host reparents it. Check ok().
  ViewWindow(int width, int height);
  ~ViewWindow();
  ViewWindow(const ViewWindow&) = delete;
  ViewWindow& operator=(const ViewWindow&) = delete;

  bool ok() const { return hwnd_ != nullptr; }
  HWND hwnd() const { return hwnd_; }

  // Paints one frame showing `status`.
  void DrawFrame(const std::wstring& status);
  // Re-reads the system message font for the next frames.
  void ReloadFont();

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  void Paint();

  HWND hwnd_ = nullptr;
  HFONT font_ = nullptr;
  std::wstring status_;
};

}  // namespace flutter::standin
