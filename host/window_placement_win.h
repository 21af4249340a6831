#pragma once
// The main window's placement on the screen: its initial size, the bottom margin above
// the work area and the title bar's theme. The arithmetic lives in window_geometry.h.
#include <windows.h>

#include "host/window_geometry.h"

namespace vexa::host {

// The main window's frame: the window is created with these styles, and its outer size
// is the client size plus the frame they give.
inline constexpr DWORD kWindowStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
inline constexpr DWORD kWindowExStyle = 0;

// The logical outer size for the main window on the primary work area.
WindowSize InitialWindowSizeForScreen();

// Sets the title bar dark or light after the user's app theme; unchanged if unreadable.
void ApplyTitleBarTheme(HWND window);

// Shortens `window` so its bottom edge stays a margin above the primary work area's
// bottom; never moves or widens it. Null does nothing.
void FitAboveWorkAreaBottom(HWND window);

}  // namespace vexa::host
