#pragma once
// The UI task message: how work done on other threads comes back to the UI thread.
//
// A task is posted to the main window as message kUiTaskMessage whose lParam points to
// a heap-allocated UiTask. The main window's procedure runs it on the UI thread and
// deletes it; a null lParam is consumed and does nothing. Tasks run in posting order.
#include <windows.h>

#include <functional>

inline constexpr UINT kUiTaskMessage = WM_APP + 0x4EF;  // 0x84EF
static_assert(kUiTaskMessage == 0x84EF);

using UiTask = std::function<void()>;

// The window that runs posted tasks (the main window); null until the core channel is
// registered. Thread-safe. Setting a window undoes an earlier CloseUiTasks.
void SetUiTaskWindow(HWND window);
HWND UiTaskWindow();

// Posts `task` to the UI task window. When no window is known or the post fails, the
// task runs on the calling thread instead, so it is never lost, until the UI task
// window has closed (CloseUiTasks): from then on a task that cannot be delivered is
// dropped, neither run nor destroyed, because what it would answer (a pending method
// result of the UI engine) is gone with the window.
void PostToUiThread(UiTask task);

// Called while the main window is being destroyed, before the UI engine goes.
void CloseUiTasks();

// Runs and frees the task carried by a UI task message (the window procedure's half).
void RunPostedUiTask(LPARAM lParam);
