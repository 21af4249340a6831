/*
 * Checks the ASCII-only text helpers without any locale. TrimSpace strips space, tab, CR, LF, VT
 * and FF from both ends. LowerAscii folds only the letters A to Z and passes every other byte
 * through, including bytes above 0x7F. EqualsIgnoringAsciiCase compares whole strings under that
 * folding. The narrow, wide and UTF-16 overloads all work unit by unit.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace {

TEST(AsciiText, TrimLowerAndCompare) {
  struct Case {
    std::string_view in, trimmed, lowered;
  } cases[] = {
      {"", "", ""},
      {" \t\r\n\v\f", "", " \t\r\n\v\f"},
      {"  Vexa 2 \n", "Vexa 2", "  vexa 2 \n"},
      {"\xC3\x84X\xC3\x84", "\xC3\x84X\xC3\x84", "\xC3\x84x\xC3\x84"},  // UTF-8 bytes pass through
      {"\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0"},                          // no locale: 0xA0 is not space
      {"[FE80::1]:7897", "[FE80::1]:7897", "[fe80::1]:7897"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vexa::text::TrimSpace(c.in), c.trimmed) << c.in;
    EXPECT_EQ(vexa::text::LowerAscii(c.in), c.lowered) << c.in;
  }
  // The wide overload trims the ASCII space and tab but keeps U+3000, because that space is not
  // ASCII.
  EXPECT_EQ(vexa::text::TrimSpace(std::wstring_view(L" \x3000Vexa\t")), L"\x3000Vexa");
  EXPECT_EQ(vexa::text::LowerAscii(std::u16string_view(u"WSL \x00C4")), u"wsl \x00C4");

  EXPECT_TRUE(vexa::text::EqualsIgnoringAsciiCase("LocalHost", "localhost"));
  EXPECT_TRUE(vexa::text::EqualsIgnoringAsciiCase(L"--VERBOSE", L"--verbose"));
  // Nothing is trimmed before comparing, so the trailing space makes the strings unequal.
  EXPECT_FALSE(vexa::text::EqualsIgnoringAsciiCase("localhost", "localhost "));
  EXPECT_FALSE(vexa::text::EqualsIgnoringAsciiCase("\xC3\x84", "\xC3\xA4"));  // only ASCII folds
}

}  // namespace
