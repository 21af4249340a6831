/*
 * Wide-string constants for start-up. They give the message box caption, the main window's title,
 * and the texts for an incomplete bundle, a second instance without a window, and a window that
 * could not be created.
 */
#pragma once
// Texts the host shows or prints at start-up; build constants.

namespace vexa::host {

inline constexpr wchar_t kProductDisplayName[] = L"Vexa加速器";
inline constexpr wchar_t kWindowTitle[] = L"Vexa加速器 v1.0.41+42";

inline constexpr wchar_t kBundleIncompleteText[] =
    L"程序资源不完整（缺少 data 或 flutter_windows.dll）。\n\n请从安装目录运行，或重新安装。";
inline constexpr wchar_t kInstanceWithoutWindowText[] =
    L"检测到已有实例在运行，但未找到主窗口。\n\n请在任务管理器中结束所有 vexaapp.exe 后重试。";
// The %TEMP% and %LOCALAPPDATA% names are shown as written, because ShowStartupError passes the
// text on unchanged.
inline constexpr wchar_t kWindowCreateFailedText[] =
    L"无法创建主窗口。\n\n请查看以下日志（任一存在即可）：\n%TEMP%\\vexaapp-bootstrap.log\n"
    L"%LOCALAPPDATA%\\vexaapp\\logs\\vexaapp.log\n<安装目录>\\logs\\vexaapp.log";

}  // namespace vexa::host
