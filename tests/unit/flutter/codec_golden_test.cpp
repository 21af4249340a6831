// Byte-exact encodings of the standard codecs, checked both ways.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include <flutter/standard_message_codec.h>
#include <flutter/standard_method_codec.h>

#include "standins/flutter/codec/wire_codec.h"

namespace {

using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;
using Bytes = std::vector<uint8_t>;

// Reads pairs of hex digits and skips spaces between them; spaces may only fall between whole
// bytes and the digit count must be even.
Bytes Hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    // stoi in base 16 turns a pair such as "fe" into 254.
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Joins byte strings in order, here a type byte, a size prefix and a payload.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One value with the exact bytes it must encode to and decode from.
struct Golden {
  const char* name;
  EncodableValue value;
  Bytes bytes;
};

// Numbers are little-endian: int32 -2 is fe ff ff ff and the int64 0x0102030405060708 has its
// bytes reversed. A string's size counts bytes, not characters, so "h" plus the two-byte é has
// size 03. Lists and maps add no padding of their own; each element is a full value with its own
// type byte, and map keys need not be strings.
std::vector<Golden> Goldens() {
  // Typed lists of 4- and 8-byte elements pad after the count so the first element sits at a
  // multiple of its size from the message start: the int32 list's count ends at offset 2, so two
  // zero bytes bring it to 4, and the int64 list's six bytes bring it to 8.
  return {
      {"null", EncodableValue(), Hex("00")},
      {"true", EncodableValue(true), Hex("01")},
      {"false", EncodableValue(false), Hex("02")},
      {"int32", EncodableValue(int32_t{-2}), Hex("03 feffffff")},
      {"int64", EncodableValue(int64_t{0x0102030405060708}), Hex("04 0807060504030201")},
      // The double's payload starts at offset 8: 7 padding bytes after the type byte.
      {"float64", EncodableValue(1.0), Hex("06 00000000000000 000000000000f03f")},
      {"string utf8", EncodableValue(std::string("h\xc3\xa9")), Hex("07 03 68c3a9")},
      {"uint8 list", EncodableValue(Bytes{1, 2, 3}), Hex("08 03 010203")},
      {"int32 list", EncodableValue(std::vector<int32_t>{1, -1}), Hex("09 02 0000 01000000 ffffffff")},
      {"int64 list", EncodableValue(std::vector<int64_t>{1}), Hex("0a 01 000000000000 0100000000000000")},
      {"float64 list", EncodableValue(std::vector<double>{1.0}), Hex("0b 01 000000000000 000000000000f03f")},
      {"float32 list", EncodableValue(std::vector<float>{1.0f}), Hex("0e 01 0000 0000803f")},
      {"list", EncodableValue(EncodableList{EncodableValue(true), EncodableValue("a")}), Hex("0c 02 01 07 01 61")},
      {"map with non-string keys",
       EncodableValue(
           EncodableMap{{EncodableValue(int32_t{1}), EncodableValue()}, {EncodableValue("k"), EncodableValue(false)}}),
       Hex("0d 02 03 01000000 00 07 01 6b 02")},
      // Alignment counts from the start of the message: inside a list the double's
      // type byte sits at offset 3, so 4 padding bytes bring the payload to offset 8.
      {"double after odd offset", EncodableValue(EncodableList{EncodableValue(true), EncodableValue(1.0)}),
       Hex("0c 02 01 06 00000000 000000000000f03f")},
      // A float32 list whose size byte sits at offset 5 gets 2 bytes of padding.
      {"float32 list after odd offset",
       EncodableValue(
           EncodableList{EncodableValue(true), EncodableValue(false), EncodableValue(std::vector<float>{0.5f})}),
       Hex("0c 03 01 02 0e 01 0000 0000003f")},
      {"empty typed list still aligns", EncodableValue(std::vector<double>{}), Hex("0b 00 000000000000")},
  };
}

// Each golden is checked both ways with the library's codec: encoding must give exactly its bytes,
// and decoding them must give back an equal value.
TEST(StandardMessageCodec, EncodesAndDecodesGoldenVectors) {
  const auto& codec = flutter::StandardMessageCodec::GetInstance();
  for (const auto& golden : Goldens()) {
    SCOPED_TRACE(golden.name);
    auto encoded = codec.EncodeMessage(golden.value);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded, golden.bytes);
    auto decoded = codec.DecodeMessage(golden.bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, golden.value);
  }
}

// Each edge of the size scheme: 253 still fits one byte, 254 switches to fe and two little-endian
// bytes (fe00), 65535 is the largest two-byte size, and 65536 needs ff and four bytes (00000100).
TEST(StandardMessageCodec, SizePrefixesAtTheirBoundaries) {
  struct Case {
    size_t size;
    Bytes prefix;
  };
  const Case cases[] = {
      {0, Hex("00")}, {253, Hex("fd")}, {254, Hex("fe fe00")}, {65535, Hex("fe ffff")}, {65536, Hex("ff 00000100")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string text(c.size, 'x');
    // String tag 07, then the prefix, then the text itself.
    Bytes expected = Concat({Hex("07"), c.prefix, Bytes(text.begin(), text.end())});
    Bytes encoded = flutter::wire::EncodeValue(EncodableValue(text));
    EXPECT_EQ(encoded, expected);
    auto decoded = flutter::wire::DecodeValue(encoded.data(), encoded.size());
    // Prints the decoder's message if a size fails to round-trip.
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(std::get<std::string>(*decoded), text);
  }
}

TEST(StandardMessageCodec, SpecialDoublesSurviveBitExact) {
  for (double d : {-0.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                   std::numeric_limits<double>::denorm_min()}) {
    Bytes encoded = flutter::wire::EncodeValue(EncodableValue(d));
    auto decoded = flutter::wire::DecodeValue(encoded.data(), encoded.size());
    ASSERT_TRUE(decoded);
    double back = std::get<double>(*decoded);
    // EXPECT_EQ on doubles would fail for NaN and pass -0.0 as 0.0, so only a byte comparison
    // shows the value came back unchanged.
    EXPECT_EQ(std::memcmp(&back, &d, sizeof d), 0);
  }
}

TEST(StandardMethodCodec, EncodesCallsAndEnvelopes) {
  const auto& codec = flutter::StandardMethodCodec::GetInstance();
  EncodableValue args(EncodableMap{{EncodableValue("port"), EncodableValue(int32_t{7897})}});
  flutter::MethodCall<EncodableValue> call("connect", std::make_unique<EncodableValue>(args));
  // Name "connect" as a string, then the arguments as a map of one entry: key "port", value int32
  // 7897, little-endian d9 1e 00 00.
  EXPECT_EQ(*codec.EncodeMethodCall(call), Hex("07 07 636f6e6e656374 0d 01 07 04 706f7274 03 d91e0000"));

  flutter::MethodCall<EncodableValue> bare("stop", nullptr);
  // A call without arguments still encodes a value for them: null (00).
  EXPECT_EQ(*codec.EncodeMethodCall(bare), Hex("07 04 73746f70 00"));

  EncodableValue one(int32_t{1});
  EXPECT_EQ(*codec.EncodeSuccessEnvelope(&one), Hex("00 03 01000000"));
  // A success without a value also carries a null.
  EXPECT_EQ(*codec.EncodeSuccessEnvelope(), Hex("00 00"));
  // Kind 01, then code, message and details, which are null when none are given.
  EXPECT_EQ(*codec.EncodeErrorEnvelope("not_started", "m"), Hex("01 07 0b 6e6f745f73746172746564 07 01 6d 00"));
  EncodableValue details("d");
  // An empty message is encoded as an empty string (07 00), not as null.
  EXPECT_EQ(*codec.EncodeErrorEnvelope("e", "", &details), Hex("01 07 01 65 07 00 07 01 64"));

  // Decoding the encoded call must give back the name and equal arguments.
  auto decoded = codec.DecodeMethodCall(*codec.EncodeMethodCall(call));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->method_name(), "connect");
  ASSERT_NE(decoded->arguments(), nullptr);
  EXPECT_EQ(*decoded->arguments(), args);
}

TEST(StandardMethodCodec, DecodesEnvelopesIntoResults) {
  struct Seen {
    std::string kind, code, message;
    EncodableValue value;
  };
  // Feeds bytes to DecodeAndProcessResponseEnvelope with a MethodResult that records which of its
  // three outcomes was reported and with what.
  auto process = [](const Bytes& bytes, Seen& seen) {
    class Recorder : public flutter::MethodResult<EncodableValue> {
     public:
      explicit Recorder(Seen& seen) : seen_(seen) {}

     protected:
      void SuccessInternal(const EncodableValue* v) override {
        seen_.kind = "success";
        if (v) seen_.value = *v;
      }
      void ErrorInternal(const std::string& c, const std::string& m, const EncodableValue* d) override {
        seen_.kind = "error";
        seen_.code = c;
        seen_.message = m;
        if (d) seen_.value = *d;
      }
      void NotImplementedInternal() override { seen_.kind = "not_implemented"; }

     private:
      Seen& seen_;
    } recorder(seen);
    return flutter::StandardMethodCodec::GetInstance().DecodeAndProcessResponseEnvelope(bytes.data(), bytes.size(),
                                                                                        &recorder);
  };
  Seen seen;
  ASSERT_TRUE(process(Hex("00 07 01 61"), seen));
  EXPECT_EQ(seen.kind, "success");
  EXPECT_EQ(seen.value, EncodableValue("a"));

  // Reset between cases so a field left from an earlier one cannot pass for a new result.
  seen = {};
  ASSERT_TRUE(process(Hex("01 07 01 65 00 03 05000000"), seen));  // null message reads as empty
  EXPECT_EQ(seen.kind, "error");
  EXPECT_EQ(seen.code, "e");
  EXPECT_EQ(seen.message, "");
  EXPECT_EQ(seen.value, EncodableValue(int32_t{5}));

  seen = {};
  // Empty response bytes count as a successful decode and report not implemented.
  ASSERT_TRUE(process({}, seen));
  EXPECT_EQ(seen.kind, "not_implemented");

  seen = {};
  // An unknown kind fails the decode and reports no outcome, so seen stays empty.
  EXPECT_FALSE(process(Hex("02 00"), seen));
  EXPECT_EQ(seen.kind, "");
}

}  // namespace
