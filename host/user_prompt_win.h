#pragma once
// Start-up failures a user must see: a top-most error message box with the product's
// name as caption.
//
// Test seam: when the environment variable VEXA_PROMPT_LOG names a file, the box is not
// shown; its caption and text are appended to that file in UTF-8 instead, as
//   caption: <caption>\n text: <text>\n\n
// so automated runs never block on a dialog.

namespace vexa::host {

inline constexpr wchar_t kPromptLogVariable[] = L"VEXA_PROMPT_LOG";

void ShowStartupError(const wchar_t* text);

}  // namespace vexa::host
