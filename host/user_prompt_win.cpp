/*
 * Reports a start-up error as a top-most message box. When the prompt-log variable names a file,
 * the error is appended to that file as a UTF-8 record instead. The variable is read again on
 * every call, so a test can set it just before the failure.
 */
#include "host/user_prompt_win.h"

#include <windows.h>

#include <string>

#include "common/utf.h"
#include "common/win/unique_handle.h"
#include "host/startup_texts.h"

namespace vexa::host {
namespace {

std::wstring PromptLogPath() {
  wchar_t buffer[MAX_PATH];
  DWORD length = GetEnvironmentVariableW(kPromptLogVariable, buffer, MAX_PATH);
  // Zero means there is no value to use. A result of MAX_PATH or more is the size a longer value
  // would need. In both cases the path is empty and the box is shown.
  if (length == 0 || length >= MAX_PATH) return {};
  return std::wstring(buffer, length);
}

void AppendPrompt(const std::wstring& path, const wchar_t* text) {
  std::string record =
      "caption: " + WideToUtf8(kProductDisplayName).value_or("") + "\ntext: " + WideToUtf8(text).value_or("") + "\n\n";
  win::UniqueHandle file(CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  // If the file cannot be opened, the prompt is neither logged nor shown.
  if (!file) return;
  DWORD written = 0;
  WriteFile(file.get(), record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
}

}  // namespace

void ShowStartupError(const wchar_t* text) {
  std::wstring log_path = PromptLogPath();
  if (!log_path.empty()) {
    AppendPrompt(log_path, text);
    return;
  }
  MessageBoxW(nullptr, text, kProductDisplayName, MB_OK | MB_TOPMOST | MB_ICONERROR);
}

}  // namespace vexa::host
