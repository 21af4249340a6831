/*
 * Converts between UTF-8 and UTF-16 by hand, one code point at a time, and returns nullopt at the
 * first ill-formed unit rather than substituting anything. Utf16ToUtf8 joins surrogate pairs and
 * then encodes the code point. Utf8ToUtf16 decodes each lead byte's sequence, checks it, and
 * splits code points above U+FFFF into a pair. On Windows the wide forms reinterpret wchar_t text
 * as char16_t and reuse these two.
 */
#include "common/utf.h"

#include <cstdint>

namespace vexa {

std::optional<std::string> Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  // One byte per unit is only a lower bound; the string grows past it for non-ASCII text.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    // A high surrogate must be followed by a low one: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = U+1F600.
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= text.size()) return std::nullopt;
      uint32_t low = text[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      // A low surrogate with no high surrogate before it is ill-formed.
      return std::nullopt;
    }
    // The byte count follows the code point: below 0x80 one byte, below 0x800 two, below 0x10000
    // three, otherwise four.
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::optional<std::u16string> Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    uint32_t c = s[i];
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return std::nullopt;
    }
    // A sequence cut short by the end of the text fails instead of reading past it.
    if (i + len > n) return std::nullopt;
    for (size_t k = 1; k < len; ++k) {
      uint32_t cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // kMin is indexed by sequence length, and a value that would fit a shorter sequence is
    // overlong: C0 80 decodes to 0, which is below kMin[2] = 0x80, so it fails.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

#ifdef _WIN32
// The reinterpret_casts below rely on wchar_t and char16_t having the same size.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

std::optional<std::string> WideToUtf8(std::wstring_view text) {
  return Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

std::optional<std::wstring> Utf8ToWide(std::string_view text) {
  auto u = Utf8ToUtf16(text);
  if (!u) return std::nullopt;
  return std::wstring(reinterpret_cast<const wchar_t*>(u->data()), u->size());
}
#endif

}  // namespace vexa
