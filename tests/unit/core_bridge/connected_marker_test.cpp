#include "host/core_bridge/connected_marker.h"

#include <gtest/gtest.h>

#include <fstream>

namespace vexa::core_bridge {
namespace {

TEST(ConnectedMarkerTest, DecisionFromStateText) {
  struct Case {
    const char* text;
    MarkerChange expected;
  };
  const Case cases[] = {
      {R"({"connected":true})", MarkerChange::kOn},
      {R"({"connected": false})", MarkerChange::kOff},
      {R"({"connected":false,"x":true})", MarkerChange::kOn},          // "true" anywhere after the key wins
      {R"({"mode":"true","connected":0})", MarkerChange::kUnchanged},  // only text after the key counts
      {R"({"state":"up"})", MarkerChange::kUnchanged},
      {R"({connected:true})", MarkerChange::kUnchanged},
      // The key is 11 bytes, so a text that holds it already passes the "longer than 10
      // bytes" rule: what decides these is the key and what follows it.
      {R"("connected")", MarkerChange::kUnchanged},  // the key with nothing after it
      {R"("connected"true)", MarkerChange::kOn},     // 15 bytes, "true" right after the key
      {R"("connected"false)", MarkerChange::kOff},
      {"true", MarkerChange::kUnchanged},                // short, and no key
      {R"(connected":true)", MarkerChange::kUnchanged},  // the key needs both quotes
      {"", MarkerChange::kUnchanged},
  };
  for (const auto& c : cases) EXPECT_EQ(DecideConnectedMarker(c.text), c.expected) << c.text;
}

TEST(ConnectedMarkerTest, CreatesTruncatesAndDeletes) {
  auto folder = std::filesystem::path(testing::TempDir()) / "marker_test" / "vexaapp" / "Core";
  std::filesystem::remove_all(folder.parent_path().parent_path());
  SetConnectedMarker(folder, true);  // creates missing parents
  ASSERT_TRUE(std::filesystem::exists(folder / "connected"));
  std::ofstream(folder / "connected") << "junk";
  SetConnectedMarker(folder, true);
  EXPECT_EQ(std::filesystem::file_size(folder / "connected"), 0u);
  SetConnectedMarker(folder, false);
  EXPECT_FALSE(std::filesystem::exists(folder / "connected"));
  SetConnectedMarker(folder, false);  // a missing marker is fine
  EXPECT_FALSE(std::filesystem::exists(folder / "connected"));
}

}  // namespace
}  // namespace vexa::core_bridge
