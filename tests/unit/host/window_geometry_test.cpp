/*
 * Tests the pure window-sizing rules: the first outer window size from the work area, DPI and
 * frame metrics, the DPI scaling and bottom margin, and the shortening of a window that reaches
 * below the work area. It also covers the title-bar theme choice and the command-line check for a
 * console of its own. All inputs are plain values, so each expected size can be traced by hand.
 */
#include "host/window_geometry.h"

#include <gtest/gtest.h>

#include "host/command_line.h"

namespace vexa::host {
namespace {

// Caption + system menu + minimise box at 96 DPI: 3-pixel fixed frame, 23-pixel caption.
constexpr NonClientSize kNonClient{6, 29};

// The caption is 23 and the other two metrics 4, each scaled by dpi/96 with integer truncation; at
// 144 dpi this gives 34, 6 and 6.
FrameMetrics MetricsAt(unsigned dpi) {
  return {23 * static_cast<int>(dpi) / 96, 4 * static_cast<int>(dpi) / 96, 4 * static_cast<int>(dpi) / 96};
}

TEST(InitialWindowSize, Table) {
  struct Case {
    const char* name;
    std::optional<ScreenRect> work_area;
    unsigned dpi;
    int outer_height;
  };
  // At 96 dpi the width 556 is a 550-pixel client plus the 6-pixel frame, 829 is an 800-pixel
  // client plus 29, and 429 is the 400-pixel floor plus 29.
  const Case cases[] = {
      {"96 dpi, full HD: tallest client", ScreenRect{0, 0, 1920, 1040}, 96, 829},
      {"work area below a top taskbar", ScreenRect{0, 40, 1920, 1080}, 96, 829},
      {"144 dpi: fits exactly", ScreenRect{0, 0, 1920, 1040}, 144, 648},
      {"192 dpi", ScreenRect{0, 0, 2560, 1400}, 192, 654},
      {"small work area shortens the client", ScreenRect{0, 0, 800, 500}, 96, 462},
      {"too small for 400: stays 400", ScreenRect{0, 0, 800, 420}, 96, 429},
      {"no room at all", ScreenRect{0, 0, 800, 20}, 96, 429},
      {"work area unreadable: 550 x 800", std::nullopt, 96, 829},
      {"unknown dpi counts as 96", ScreenRect{0, 0, 1920, 1040}, 0, 829},
  };
  for (const auto& c : cases) {
    // When dpi is 0 the metrics are built as for 96, to match the rule that an unknown dpi counts
    // as 96.
    WindowSize size = InitialWindowSize(c.work_area, c.dpi, MetricsAt(c.dpi ? c.dpi : 96), kNonClient);
    EXPECT_EQ(size.width, 556) << c.name;
    EXPECT_EQ(size.height, c.outer_height) << c.name;
  }
}

TEST(WindowGeometry, ScaleAndMargin) {
  EXPECT_EQ(ScaleToDpi(10, 96), 10);
  EXPECT_EQ(ScaleToDpi(10, 144), 15);
  // 829 * 144 / 96 = 1243.5, which truncates to 1243.
  EXPECT_EQ(ScaleToDpi(829, 144), 1243);  // 1243.5 truncated
  EXPECT_EQ(ScaleToDpi(556, 192), 1112);
  EXPECT_EQ(BottomMargin(96), 12);
  EXPECT_EQ(BottomMargin(144), 12);
  EXPECT_EQ(BottomMargin(192), 16);
}

TEST(FitAboveWorkAreaBottom, OnlyEverShortens) {
  const ScreenRect work{0, 0, 1920, 1040};
  struct Case {
    const char* name;
    ScreenRect window;
    unsigned dpi;
    std::optional<int> height;
  };
  // With the 12-pixel margin, the limit is 1040 - 12 = 1028, so a window whose top is 10 gets
  // height 1018; at 192 dpi the limit is 1040 - 16 = 1024 and a top of 20 gives 1004.
  const Case cases[] = {
      {"inside the margin: ends at the margin", {10, 10, 566, 1035}, 96, 1018},
      {"below the work area", {10, 10, 566, 1300}, 96, 1018},
      {"exactly at the margin: unchanged", {10, 10, 566, 1028}, 96, std::nullopt},
      {"well above: unchanged", {10, 10, 566, 600}, 96, std::nullopt},
      {"192 dpi keeps 16 pixels", {20, 20, 1132, 1039}, 192, 1004},
      {"top below the limit: no positive height", {10, 1030, 566, 1500}, 96, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(FittedWindowHeight(work, c.window, c.dpi), c.height) << c.name;
}

TEST(TitleBarTheme, DarkOnlyWhenAppsUseLightThemeIsZero) {
  // A read value of 0 means dark and any other value means light; a value that could not be read
  // leaves the choice open.
  EXPECT_EQ(DarkTitleBarFor(0ul), true);
  EXPECT_EQ(DarkTitleBarFor(1ul), false);
  EXPECT_EQ(DarkTitleBarFor(7ul), false);
  EXPECT_EQ(DarkTitleBarFor(std::nullopt), std::nullopt);
}

TEST(CommandLine, VerboseInAnyCaseAndPosition) {
  struct Case {
    std::vector<std::wstring> args;
    bool console;
  };
  // The cases show that only -v and --verbose match, in any letter case and at any position, while
  // single-dash long forms, double-dash short forms and repeated letters do not.
  const Case cases[] = {
      {{}, false},
      {{L"-v"}, true},
      {{L"-V"}, true},
      {{L"--Verbose"}, true},
      {{L"--route", L"x", L"--VERBOSE"}, true},
      {{L"-verbose"}, false},
      {{L"--v"}, false},
      {{L"-vv"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(WantsOwnConsole(c.args), c.console) << c.args.size();
}

}  // namespace
}  // namespace vexa::host
