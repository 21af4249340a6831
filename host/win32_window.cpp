/*
 * Runs the top-level window. The window class is registered with a static procedure, which finds
 * the owning object through the window's user data and forwards messages to the virtual
 * HandleMessage. Create scales logical geometry to the DPI of the nearest monitor, applies the
 * title-bar theme and the bottom fit, and then calls OnCreate. Destroy runs from the destructor,
 * from Create and again from WM_DESTROY. Clearing the handle and the user data first keeps the
 * nested pass from destroying twice. A count of live objects decides when the class may be
 * unregistered.
 */
#include "host/win32_window.h"

#include <flutter_windows.h>

#include "common/win/unique_handle.h"
#include "host/window_placement_win.h"

namespace vexa::host {
namespace {

// Live Win32Window objects and whether the window class is registered; UI thread only.
int g_live_windows = 0;
bool g_class_registered = false;

void RegisterWindowClassOnce(WNDPROC procedure) {
  // A failed RegisterClassW leaves the flag false, so the next Create tries again.
  if (g_class_registered) return;
  WNDCLASSW window_class{};
  window_class.style = CS_HREDRAW | CS_VREDRAW;
  window_class.lpfnWndProc = procedure;
  window_class.hInstance = GetModuleHandleW(nullptr);
  // The icon comes from the executable's own resources.
  window_class.hIcon = LoadIconW(window_class.hInstance, MAKEINTRESOURCEW(kAppIconResource));
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.lpszClassName = kWindowClassName;
  if (RegisterClassW(&window_class) != 0) g_class_registered = true;
}

void UnregisterWindowClass() {
  // Fails while a window of the class still exists (Destroy runs again from WM_DESTROY);
  // the flag then stays set so the outer call retries once the window is gone.
  if (g_class_registered && UnregisterClassW(kWindowClassName, GetModuleHandleW(nullptr))) {
    g_class_registered = false;
  }
}

// Scales the non-client area with the monitor's DPI where Windows offers it.
void EnableNonClientDpiScalingIfAvailable(HWND window) {
  // EnableNonClientDpiScaling is looked up at run time. When GetProcAddress finds no such export,
  // the call is skipped. The module reference is released when this function returns.
  const vexa::win::UniqueModule user32(LoadLibraryW(L"User32.dll"));
  if (!user32) return;
  using EnableFn = BOOL(WINAPI*)(HWND);
  if (auto enable = reinterpret_cast<EnableFn>(GetProcAddress(user32.get(), "EnableNonClientDpiScaling"))) {
    enable(window);
  }
}

}  // namespace

// The count includes objects that have no window yet.
Win32Window::Win32Window() { ++g_live_windows; }

Win32Window::~Win32Window() {
  // The count drops before Destroy, so the last object's destructor sees zero and unregisters the
  // class.
  --g_live_windows;
  Destroy();
}

bool Win32Window::Create(const std::wstring& title, const Point& origin, const Size& size) {
  // Any earlier window of this object goes first, so one object holds at most one window.
  Destroy();
  RegisterWindowClassOnce(WndProc);

  POINT target{origin.x, origin.y};
  // For example, at 144 DPI an origin x of 10 becomes 15 pixels and a width of 550 becomes 825.
  UINT dpi = FlutterDesktopGetDpiForMonitor(MonitorFromPoint(target, MONITOR_DEFAULTTONEAREST));
  HWND window = CreateWindowExW(kWindowExStyle, kWindowClassName, title.c_str(), kWindowStyle,
                                ScaleToDpi(origin.x, dpi), ScaleToDpi(origin.y, dpi), ScaleToDpi(size.width, dpi),
                                ScaleToDpi(size.height, dpi), nullptr, nullptr, GetModuleHandleW(nullptr), this);
  // When no window is created, OnCreate is not called.
  if (window == nullptr) return false;

  ApplyTitleBarTheme(window);
  FitAboveWorkAreaBottom(window);
  return OnCreate();
}

bool Win32Window::Show() {
  // ShowWindow reports the previous visibility, not success.
  bool was_visible = ShowWindow(window_handle_, SW_SHOWNORMAL) != FALSE;
  FitAboveWorkAreaBottom(window_handle_);
  return was_visible;
}

void Win32Window::Destroy() {
  // OnDestroy runs even when no window exists yet.
  OnDestroy();
  if (window_handle_ != nullptr) {
    HWND window = window_handle_;
    // The handle is cleared before DestroyWindow because DestroyWindow sends WM_DESTROY, whose
    // handler calls Destroy again. That nested call then finds no handle to destroy.
    window_handle_ = nullptr;
    DestroyWindow(window);
  }
  child_content_ = nullptr;
  // The class is unregistered only after the last object's destructor has run.
  if (g_live_windows == 0) UnregisterWindowClass();
}

LRESULT CALLBACK Win32Window::WndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept {
  // WM_NCCREATE arrives inside CreateWindowExW. Binding the object here lets the later creation
  // messages reach HandleMessage. Messages sent earlier find no object and go to DefWindowProcW.
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    auto* self = static_cast<Win32Window*>(create->lpCreateParams);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    EnableNonClientDpiScalingIfAvailable(window);
    self->window_handle_ = window;
  } else if (Win32Window* self = FromHandle(window)) {
    return self->HandleMessage(window, message, wparam, lparam);
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

Win32Window* Win32Window::FromHandle(HWND window) {
  // User data is zero before WM_NCCREATE and after WM_DESTROY, which gives null here.
  return reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

LRESULT Win32Window::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept {
  switch (message) {
    case WM_DESTROY:
      window_handle_ = nullptr;
      // The window is going away: detach this object so late messages reach DefWindowProc.
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      Destroy();
      // The message loop ends only for windows marked with SetQuitOnClose.
      if (quit_on_close_) PostQuitMessage(0);
      return 0;

    case WM_SIZE:
      // Each resize keeps the child filling the client area. Before SetChildContent there is no
      // child to move.
      if (child_content_ != nullptr) {
        RECT rect = GetClientArea();
        MoveWindow(child_content_, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, TRUE);
      }
      return 0;

    case WM_ACTIVATE:
      // The focus returns to the child on every activation change.
      if (child_content_ != nullptr) SetFocus(child_content_);
      return 0;

    case WM_DPICHANGED: {
      // Windows suggests this rectangle for the new DPI. Because the new size may reach past the
      // work area's bottom, the fit is redone afterwards.
      auto* suggested = reinterpret_cast<RECT*>(lparam);
      SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      FitAboveWorkAreaBottom(window);
      return 0;
    }

    case WM_DWMCOLORIZATIONCOLORCHANGED:
      // When the colour changes, the title bar is re-themed to match the current app-theme
      // setting.
      ApplyTitleBarTheme(window);
      return 0;
  }
  return DefWindowProcW(window_handle_ != nullptr ? window_handle_ : window, message, wparam, lparam);
}

bool Win32Window::OnCreate() { return true; }

void Win32Window::OnDestroy() {}

void Win32Window::SetChildContent(HWND content) {
  child_content_ = content;
  // Needs a created window. With no handle, content would be left without a parent.
  SetParent(content, window_handle_);
  RECT rect = GetClientArea();
  MoveWindow(content, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, TRUE);
  SetFocus(content);
}

RECT Win32Window::GetClientArea() const {
  RECT rect{};
  // With no window, GetClientRect fails and the zeroed rectangle is returned.
  GetClientRect(window_handle_, &rect);
  return rect;
}

}  // namespace vexa::host
