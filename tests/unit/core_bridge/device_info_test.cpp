/*
 * Tests the device-info JSON builder, its value escaping, the names of architecture codes and
 * Base64 encoding. The JSON has fixed keys in a fixed order with no whitespace. The device name,
 * OS version and architecture come from DeviceFacts.
 */
#include "host/core_bridge/device_info.h"

#include <gtest/gtest.h>

namespace vexa::core_bridge {
namespace {

TEST(DeviceInfoTest, JsonHasFixedKeysInOrderWithoutWhitespace) {
  // The third field is an architecture code: 9 gives x86_64 and 12 gives arm64 in the JSON.
  DeviceFacts facts{"DESKTOP-1", "10.0.19045", 9};
  EXPECT_EQ(BuildDeviceInfoJson(facts),
            R"({"AppName":"vexaapp","DeviceName":"DESKTOP-1","OS":"windows","OSVersion":"10.0.19045",)"
            R"("OSArch":"x86_64","AppVersion":"1.0.41+42","BuildNumber":"42","PackageName":"com.vexalabs.vexaapp"})");
}

TEST(DeviceInfoTest, EscapesOnlyTheFiveBytes) {
  // A quote and a backslash get a backslash before them, and tab, newline and carriage return
  // become \t, \n and \r.
  EXPECT_EQ(EscapeDeviceInfoValue("a\"b\\c\td\ne\rf"), R"(a\"b\\c\td\ne\rf)");
  // Other control bytes and UTF-8 pass unchanged.
  std::string raw = std::string("\x01\x1f/", 3) + "电脑";
  EXPECT_EQ(EscapeDeviceInfoValue(raw), raw);
  DeviceFacts quoted{"my\"pc", "", 12};
  std::string json = BuildDeviceInfoJson(quoted);
  EXPECT_NE(json.find(R"("DeviceName":"my\"pc")"), std::string::npos);
  EXPECT_NE(json.find(R"("OSVersion":"")"), std::string::npos);
  EXPECT_NE(json.find(R"("OSArch":"arm64")"), std::string::npos);
}

TEST(DeviceInfoTest, ArchitectureNames) {
  EXPECT_STREQ(ArchitectureName(9), "x86_64");
  EXPECT_STREQ(ArchitectureName(12), "arm64");
  EXPECT_STREQ(ArchitectureName(0), "x86");
  EXPECT_STREQ(ArchitectureName(5), "unknown");
  // A code with no name, such as 5 or 0xFFFF, gives unknown.
  EXPECT_STREQ(ArchitectureName(0xFFFF), "unknown");
}

TEST(DeviceInfoTest, Base64MatchesRfc4648Vectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  // The last vector shows that bytes above 0x7F and an embedded zero byte are encoded, not taken
  // as the end of the input.
  for (const auto& [in, out] : vectors) EXPECT_EQ(Base64Encode(in), out);
}

}  // namespace
}  // namespace vexa::core_bridge
