/*
 * Checks the project's wide-to-UTF-8 conversion against WideCharToMultiByte, in both directions,
 * on ASCII, CJK characters and a surrogate pair.
 */
#include "common/utf.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace {

// Our conversion agrees with the system's for valid text.
TEST(WideUtf, MatchesWideCharToMultiByte) {
  const std::wstring text = L"Vexa\x52A0\x901F\x5668 \xD83D\xDE00";
  auto ours = vexa::WideToUtf8(text);
  ASSERT_TRUE(ours);
  // With a null buffer the call returns the byte count needed, and the second call fills exactly
  // that many.
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string system(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), system.data(), n, nullptr, nullptr);
  EXPECT_EQ(*ours, system);
  EXPECT_EQ(vexa::Utf8ToWide(system).value(), text);
}

}  // namespace
