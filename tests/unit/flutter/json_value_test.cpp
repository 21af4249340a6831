// JSON <-> value rules of the UI script and its transcript.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "standins/flutter/engine/json_value.h"

namespace {

using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;
using flutter::script::JsonToValue;
using flutter::script::ValueToJson;

// Each case parses a JSON text and checks the variant alternative before the value, so a number
// that lands in the wrong integer or double alternative fails on index() with a clear message.
// Integers that fit in 32 bits become int32_t. 2147483648 (one past INT32_MAX) and -2147483649
// become int64_t. A number written with a fraction or exponent stays a double, even 2.0 or 1e3.
TEST(JsonToValue, MapsEachJsonFormToItsValue) {
  struct Case {
    const char* json;
    EncodableValue expected;
  };
  const Case cases[] = {
      {"null", EncodableValue()},
      {"true", EncodableValue(true)},
      {"\"s\"", EncodableValue("s")},
      {"2147483647", EncodableValue(int32_t{2147483647})},
      {"-2147483648", EncodableValue(int32_t{-2147483647 - 1})},
      {"2147483648", EncodableValue(int64_t{2147483648})},
      {"-2147483649", EncodableValue(int64_t{-2147483649})},
      {"9223372036854775807", EncodableValue(int64_t{9223372036854775807})},
      {"1.5", EncodableValue(1.5)},
      {"2.0", EncodableValue(2.0)},
      {"1e3", EncodableValue(1000.0)},
      {"{\"$int64\":5}", EncodableValue(int64_t{5})},
      {"{\"$double\":5}", EncodableValue(5.0)},
      {"[1,\"a\",[]]",
       EncodableValue(EncodableList{EncodableValue(1), EncodableValue("a"), EncodableValue(EncodableList{})})},
      {"{\"mode\":\"tun\",\"port\":7897}",
       EncodableValue(EncodableMap{{EncodableValue("mode"), EncodableValue("tun")},
                                   {EncodableValue("port"), EncodableValue(7897)}})},
      // Only a one-member object forces a type; with more members it is a map.
      {"{\"$int64\":1,\"x\":2}", EncodableValue(EncodableMap{{EncodableValue("$int64"), EncodableValue(1)},
                                                             {EncodableValue("x"), EncodableValue(2)}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto value = JsonToValue(nlohmann::json::parse(c.json));
    // ASSERT_TRUE ends the whole test on the first failing case, before the empty result is
    // dereferenced, and prints the error message.
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(value->index(), c.expected.index());
    EXPECT_EQ(*value, c.expected);
  }
}

// 18446744073709551615 is beyond int64_t, so no integer alternative can hold it. A type-forcing
// object fails when its member has the wrong JSON type: "$int64" with a fraction or a string, or
// "$double" with null. A bad forcing object nested inside a map fails the whole value.
TEST(JsonToValue, RefusesWhatHasNoValue) {
  for (const char* json : {"18446744073709551615", "{\"$int64\":1.5}", "{\"$int64\":\"1\"}", "{\"$double\":null}",
                           "{\"a\":{\"$int64\":true}}"}) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(JsonToValue(nlohmann::json::parse(json)));
  }
}

TEST(ValueToJson, WritesReadableJson) {
  // A map with a non-string key cannot be a JSON object, so it is written as a "$map" list of
  // [key, value] pairs.
  EncodableValue mixed_keys(EncodableMap{{EncodableValue(1), EncodableValue("one")}});
  struct Case {
    EncodableValue value;
    const char* json;
  };
  // NaN and the infinities have no JSON number form, so each is written as a one-member "$double"
  // object holding a string. Byte and float vectors become plain arrays. A string that is not
  // valid UTF-8 has the bad byte replaced by U+FFFD.
  const Case cases[] = {
      {EncodableValue(), "null"},
      {EncodableValue(int64_t{1} << 40), "1099511627776"},
      {EncodableValue(0.25), "0.25"},
      {EncodableValue(std::numeric_limits<double>::quiet_NaN()), "{\"$double\":\"nan\"}"},
      {EncodableValue(-std::numeric_limits<double>::infinity()), "{\"$double\":\"-inf\"}"},
      {EncodableValue(std::vector<uint8_t>{1, 255}), "[1,255]"},
      {EncodableValue(std::vector<float>{0.5f}), "[0.5]"},
      {EncodableValue(EncodableMap{{EncodableValue("a"), EncodableValue(true)}}), "{\"a\":true}"},
      {mixed_keys, "{\"$map\":[[1,\"one\"]]}"},
      {EncodableValue(std::string("\xff")), "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // DumpJsonLine gives the compact single-line text, with no spaces, that these strings expect.
    EXPECT_EQ(flutter::script::DumpJsonLine(ValueToJson(c.value)), c.json);
  }
}

}  // namespace
