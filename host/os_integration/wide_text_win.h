#pragma once
// wchar_t is UTF-16 on Windows: these copy between the Win32 text type and the
// char16_t text of the portable rules.
#include <string>
#include <string_view>

namespace vexa::osint {

inline std::u16string ToU16(std::wstring_view text) { return std::u16string(text.begin(), text.end()); }
inline std::wstring ToWide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

}  // namespace vexa::osint
