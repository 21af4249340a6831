// Malformed bytes are refused with a message that says what is wrong, never read past.
#include <gtest/gtest.h>

#include "standins/flutter/codec/wire_codec.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The decode failed, and its message names `expected`.
template <typename Result>
void ExpectRefused(const Result& result, const char* expected) {
  // An ASSERT here returns from this helper only, so the caller's loop goes on to the next case.
  ASSERT_FALSE(result);
  // Matching a substring lets messages carry more detail than the table checks.
  EXPECT_NE(result.error().message.find(expected), std::string::npos) << result.error().message;
}

struct BadInput {
  const char* name;
  Bytes bytes;
  const char* expected;  // part of the error message
};

TEST(WireCodec, RefusesMalformedValues) {
  // Tag 0x0c opens a list and each count of 1 one more level, giving kMaxNesting + 2 nested lists;
  // the expected error is the depth limit, reached before the innermost list's missing element.
  Bytes deep(2 * (flutter::wire::kMaxNesting + 2), 0x0c);  // a list of one list of one list ...
  // Odd positions get the counts; even positions keep the list tag.
  for (size_t i = 1; i < deep.size(); i += 2) deep[i] = 0x01;
  // Sizes use the codec's scheme: below 254 the byte is the size, 254 takes two more little-endian
  // bytes and 255 four, so {7, 254, 1} and {7, 255, 1, 0} end inside the size and {13, 254, 0xff,
  // 0xff} reads as 65535.
  const BadInput cases[] = {
      {"empty", {}, "missing type byte"},
      {"unknown tag", {15}, "unknown type 15"},
      {"large integer tag", {5, 1, '1'}, "unsupported type 5"},
      {"truncated int32", {3, 1, 2}, "truncated int32"},
      {"truncated int64", {4, 1, 2, 3, 4}, "truncated int64"},
      {"double padding cut", {6, 0, 0}, "truncated float64"},
      {"string longer than buffer", {7, 5, 'a', 'b'}, "string of 5 bytes exceeds the 2 bytes left"},
      {"two-byte size cut", {7, 254, 1}, "truncated string size"},
      {"four-byte size cut", {7, 255, 1, 0}, "truncated string size"},
      {"huge list count", {12, 255, 0xff, 0xff, 0xff, 0xff}, "list of 4294967295 elements"},
      {"huge map count", {13, 254, 0xff, 0xff, 0, 0}, "map of 65535 entries"},
      {"int32 list beyond buffer", {9, 2, 0, 0, 1, 0, 0, 0}, "int32 list of 2 elements exceeds"},
      {"float64 list size overflow", {11, 255, 0xff, 0xff, 0xff, 0x1f, 0, 0}, "float64 list of"},
      {"list element cut", {12, 2, 3, 1}, "truncated int32"},
      {"trailing bytes", {0, 0}, "1 trailing bytes"},
      {"nesting too deep", deep, "nesting deeper than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row's bytes are the whole input; the trailing-bytes row shows DecodeValue must consume
    // them exactly.
    ExpectRefused(flutter::wire::DecodeValue(c.bytes.data(), c.bytes.size()), c.expected);
  }
}

TEST(WireCodec, RefusesMalformedCallsAndEnvelopes) {
  // A call is a string name followed by one value for its arguments and nothing after.
  const BadInput calls[] = {
      {"name not a string", {3, 1, 0, 0, 0, 0}, "method name is not a string"},
      {"arguments missing", {7, 1, 'a'}, "method call arguments"},
      {"trailing after arguments", {7, 1, 'a', 0, 0}, "trailing"},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    ExpectRefused(flutter::wire::DecodeCall(c.bytes.data(), c.bytes.size()), c.expected);
  }
  // An envelope starts with a kind byte: 0 is followed by a value, 1 by a code string, a message
  // that is a string or null, and details.
  const BadInput envelopes[] = {
      {"unknown kind", {2, 0}, "unknown kind 2"},
      {"success without value", {0}, "missing type byte"},
      {"error code not a string", {1, 0, 0, 0}, "code is not a string"},
      {"error message a number", {1, 7, 1, 'e', 3, 1, 0, 0, 0, 0}, "neither a string nor null"},
      {"error without details", {1, 7, 1, 'e', 7, 0}, "details"},
  };
  for (const auto& c : envelopes) {
    SCOPED_TRACE(c.name);
    ExpectRefused(flutter::wire::DecodeEnvelope(c.bytes.data(), c.bytes.size()), c.expected);
  }
}

TEST(WireCodec, KeepsStringBytesAsTheyAre) {
  // Not UTF-8: carried unchanged rather than refused.
  Bytes bytes{7, 2, 0xff, 0xfe};
  // 0xff 0xfe is not valid UTF-8, yet the decoded string holds the same two bytes.
  auto result = flutter::wire::DecodeValue(bytes.data(), bytes.size());
  ASSERT_TRUE(result);
  EXPECT_EQ(std::get<std::string>(*result), std::string("\xff\xfe"));
}

TEST(WireCodec, RepeatedMapKeyKeepsTheFirstValue) {
  // Two entries under key "k", the first true (1) and the second false (2); decoding keeps one
  // entry with the first value.
  Bytes bytes{13, 2, 7, 1, 'k', 1, 7, 1, 'k', 2};
  auto result = flutter::wire::DecodeValue(bytes.data(), bytes.size());
  ASSERT_TRUE(result);
  const auto& map = std::get<flutter::EncodableMap>(*result);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->second, flutter::EncodableValue(true));
}

}  // namespace
