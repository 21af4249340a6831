#pragma once
// ASCII text helpers shared by both programs. Only ASCII letters and the six C white-space
// characters (blank, \t, \n, \v, \f, \r) are treated specially; every other unit (UTF-8
// bytes, UTF-16 units above 0x7F) passes through unchanged, so the helpers are safe on
// any encoding of those sets and never depend on the process locale.
#include <algorithm>
#include <string>
#include <string_view>

namespace vexa::text {

template <typename C>
constexpr bool IsAsciiSpace(C c) {
  return c == C(' ') || c == C('\t') || c == C('\n') || c == C('\v') || c == C('\f') || c == C('\r');
}

template <typename C>
constexpr C ToLowerAscii(C c) {
  return (c >= C('A') && c <= C('Z')) ? static_cast<C>(c - C('A') + C('a')) : c;
}

namespace detail {

template <typename C>
std::basic_string_view<C> Trim(std::basic_string_view<C> text) {
  size_t begin = 0, end = text.size();
  while (begin < end && IsAsciiSpace(text[begin])) ++begin;
  while (end > begin && IsAsciiSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

template <typename C>
std::basic_string<C> Lower(std::basic_string_view<C> text) {
  std::basic_string<C> out(text);
  for (C& c : out) c = ToLowerAscii(c);
  return out;
}

template <typename C>
bool EqualIgnoringCase(std::basic_string_view<C> a, std::basic_string_view<C> b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](C x, C y) { return ToLowerAscii(x) == ToLowerAscii(y); });
}

}  // namespace detail

// `text` without leading and trailing ASCII white space (a view into `text`).
inline std::string_view TrimSpace(std::string_view text) { return detail::Trim(text); }
inline std::wstring_view TrimSpace(std::wstring_view text) { return detail::Trim(text); }
inline std::u16string_view TrimSpace(std::u16string_view text) { return detail::Trim(text); }

// `text` with A-Z turned into a-z.
inline std::string LowerAscii(std::string_view text) { return detail::Lower(text); }
inline std::wstring LowerAscii(std::wstring_view text) { return detail::Lower(text); }
inline std::u16string LowerAscii(std::u16string_view text) { return detail::Lower(text); }

// Equal when A-Z and a-z are taken as the same.
inline bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) { return detail::EqualIgnoringCase(a, b); }
inline bool EqualsIgnoringAsciiCase(std::wstring_view a, std::wstring_view b) {
  return detail::EqualIgnoringCase(a, b);
}
inline bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
  return detail::EqualIgnoringCase(a, b);
}

}  // namespace vexa::text
