/*
 * Provides a child window that shows a status string centred on a dark background in the system
 * message font. The constructor registers the window class, creates the window under the
 * message-only parent, and stores this object in GWLP_USERDATA. WindowProc reads that pointer to
 * route WM_PAINT to Paint. The destructor clears the pointer before destroying the window.
 * DrawFrame stores the text and repaints at once.
 */
#include "standins/flutter/engine/view_window_win.h"

#include "standins/flutter/engine/module_win.h"

namespace flutter::standin {
namespace {

constexpr wchar_t kViewClass[] = L"VexaFlutterView";

}  // namespace

ViewWindow::ViewWindow(int width, int height) {
  WNDCLASSW window_class{};
  window_class.style = CS_HREDRAW | CS_VREDRAW;
  window_class.lpfnWndProc = WindowProc;
  window_class.hInstance = ThisModule();
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.lpszClassName = kViewClass;
  // If registration truly failed, CreateWindowExW below fails too and ok() reports it.
  RegisterClassW(&window_class);  // already registered by an earlier view: fine
  hwnd_ = CreateWindowExW(0, kViewClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0, width, height,
                          HWND_MESSAGE, nullptr, ThisModule(), nullptr);
  if (!hwnd_) return;
  // Messages that arrive before this line find no object and get default handling.
  SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  ReloadFont();
}

ViewWindow::~ViewWindow() {
  if (hwnd_) {
    // Cleared first, so messages sent while the window is being destroyed never reach this object.
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }
  if (font_) DeleteObject(font_);
}

void ViewWindow::DrawFrame(const std::wstring& status) {
  status_ = status;
  // RDW_UPDATENOW makes Paint run before DrawFrame returns, so each call shows its status at once.
  if (hwnd_) RedrawWindow(hwnd_, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
}

void ViewWindow::ReloadFont() {
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof(metrics);
  HFONT font = nullptr;
  if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0)) {
    font = CreateFontIndirectW(&metrics.lfMessageFont);
  }
  if (!font) return;  // keep the font we have
  if (font_) DeleteObject(font_);
  font_ = font;
  // The whole client area is repainted, so the text shows up in the new font.
  if (hwnd_) InvalidateRect(hwnd_, nullptr, TRUE);
}

void ViewWindow::Paint() {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(hwnd_, &paint);
  if (!dc) return;
  RECT client;
  GetClientRect(hwnd_, &client);
  HBRUSH background = CreateSolidBrush(RGB(0x1e, 0x22, 0x2b));
  FillRect(dc, &client, background);
  DeleteObject(background);
  // With no font of its own the DC's default font is used, and any font selected here is put back
  // before EndPaint.
  HGDIOBJ old_font = font_ ? SelectObject(dc, font_) : nullptr;
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(0xe8, 0xea, 0xee));
  DrawTextW(dc, status_.c_str(), static_cast<int>(status_.size()), &client,
            DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  if (old_font) SelectObject(dc, old_font);
  EndPaint(hwnd_, &paint);
}

LRESULT CALLBACK ViewWindow::WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* view = reinterpret_cast<ViewWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (view && message == WM_PAINT) {
    view->Paint();
    return 0;
  }
  if (message == WM_ERASEBKGND) return 1;  // Paint covers the whole client area
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace flutter::standin
