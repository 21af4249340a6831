/*
 * Round-trips text between UTF-8 and UTF-16 through converters that return an optional. Ill-formed
 * input in either direction gives an empty result, not a converted string.
 */
#include "common/utf.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf, RoundTripsMixedScripts) {
  const std::string text = "Vexa加速器 v1.0.41+42 \xF0\x9F\x98\x80";
  auto wide = vexa::Utf8ToUtf16(text);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->size(), 21u);  // 19 units of text, the emoji a surrogate pair
  auto back = vexa::Utf16ToUtf8(*wide);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, text);
}

TEST(Utf, RejectsIllFormedInput) {
  // One string has a high surrogate with no low one after it; the other has a low surrogate with
  // no high one before it.
  const std::u16string loneHigh = {u'a', 0xD800};
  const std::u16string loneLow = {0xDC00, u'a'};
  EXPECT_FALSE(vexa::Utf16ToUtf8(loneHigh));
  EXPECT_FALSE(vexa::Utf16ToUtf8(loneLow));
  for (const char* bad : {"\xC0\xAF", "\xE2\x82", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"}) {
    EXPECT_FALSE(vexa::Utf8ToUtf16(bad)) << bad;
  }
}

}  // namespace
