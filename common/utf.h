#pragma once
// UTF-8 <-> UTF-16 conversion, portable (no Win32). Both directions are strict:
// an ill-formed input (lone surrogate, overlong or truncated sequence, code point
// above U+10FFFF) yields std::nullopt so that callers decide what an invalid text means.
#include <optional>
#include <string>
#include <string_view>

namespace vexa {

[[nodiscard]] std::optional<std::string> Utf16ToUtf8(std::u16string_view text);
[[nodiscard]] std::optional<std::u16string> Utf8ToUtf16(std::string_view text);

#ifdef _WIN32
// wchar_t is UTF-16 on Windows; these are the forms Win32 code uses.
[[nodiscard]] std::optional<std::string> WideToUtf8(std::wstring_view text);
[[nodiscard]] std::optional<std::wstring> Utf8ToWide(std::string_view text);
#endif

}  // namespace vexa
