// How the native channels read their arguments: only maps count, entries only with the
// expected type, 64-bit integers cut to their low 32 bits.
#include <gtest/gtest.h>

#include "host/os_integration/channel_arguments.h"

namespace vexa::osint {
namespace {

using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;

// Builds a map-typed argument from key/value pairs; a repeated key keeps the value given last,
// because each pair is assigned into the map in turn.
EncodableValue MapOf(std::initializer_list<std::pair<EncodableValue, EncodableValue>> entries) {
  EncodableMap map;
  for (const auto& [key, value] : entries) map[key] = value;
  return EncodableValue(map);
}
EncodableValue S(const char* text) { return EncodableValue(std::string(text)); }

TEST(ChannelArguments, IntegersOfEitherWidthOthersGiveNothing) {
  // Keys "c" and "d" test the 64-bit cut: (1 << 32) + 7898 keeps only its low 32 bits, 7898, and
  // 0xFFFFFFFF keeps all 32 set bits, which read as the signed value -1. The entry with integer
  // key 1 sits in the same map without disturbing lookups by text key.
  const EncodableValue args = MapOf({{S("a"), int32_t{-7}},
                                     {S("b"), int64_t{8080}},
                                     {S("c"), int64_t{(int64_t{1} << 32) + 7898}},
                                     {S("d"), int64_t{0xFFFFFFFFLL}},
                                     {S("e"), S("7897")},
                                     {S("f"), 7897.0},
                                     {EncodableValue(int32_t{1}), int32_t{5}}});
  const EncodableMap* map = ArgumentMap(&args);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(IntArgument(map, "a"), -7);
  EXPECT_EQ(IntArgument(map, "b"), 8080);
  // 4294975194 is 2^32 + 7898, so dropping bit 32 leaves 7898.
  EXPECT_EQ(IntArgument(map, "c"), 7898);
  EXPECT_EQ(IntArgument(map, "d"), -1);
  // Text "7897" and the double 7897.0 hold the right number but the wrong type, so neither is
  // parsed or rounded into an integer.
  EXPECT_EQ(IntArgument(map, "e"), std::nullopt);
  EXPECT_EQ(IntArgument(map, "f"), std::nullopt);
  EXPECT_EQ(IntArgument(map, "missing"), std::nullopt);
  // A null map is answered with nullopt, just like a missing key.
  EXPECT_EQ(IntArgument(nullptr, "a"), std::nullopt);
}

// Lists, text, a null value and a null pointer all yield no map, so every reader that goes through
// ArgumentMap refuses them alike.
TEST(ChannelArguments, OnlyMapsCount) {
  const EncodableValue list(EncodableList{S("host"), S("127.0.0.1")});
  const EncodableValue text = S("x");
  const EncodableValue null;
  EXPECT_EQ(ArgumentMap(&list), nullptr);
  EXPECT_EQ(ArgumentMap(&text), nullptr);
  EXPECT_EQ(ArgumentMap(&null), nullptr);
  EXPECT_EQ(ArgumentMap(nullptr), nullptr);
}

TEST(ChannelArguments, EnableNeedsHostTextAndAPortFrom1To65535) {
  struct Case {
    const char* name;
    EncodableValue args;
    bool valid;
  };
  // "int64 cut into range" shows the range check runs after the cut: 2^32 + 8080 becomes 8080 and
  // passes. "int64 cut out of range" becomes -1 and fails. "host bytes" fails on the host's type
  // alone, since its port, a plain int that is stored as int32, is valid.
  const Case cases[] = {
      {"int32", MapOf({{S("host"), S("127.0.0.1")}, {S("port"), int32_t{7897}}}), true},
      {"int64", MapOf({{S("host"), S("127.0.0.1")}, {S("port"), int64_t{7897}}}), true},
      {"port text", MapOf({{S("host"), S("127.0.0.1")}, {S("port"), S("7897")}}), false},
      {"no port", MapOf({{S("host"), S("127.0.0.1")}}), false},
      {"negative", MapOf({{S("host"), S("127.0.0.1")}, {S("port"), int32_t{-1}}}), false},
      {"zero", MapOf({{S("host"), S("127.0.0.1")}, {S("port"), int32_t{0}}}), false},
      {"lowest", MapOf({{S("host"), S("127.0.0.1")}, {S("port"), int32_t{1}}}), true},
      {"highest", MapOf({{S("host"), S("127.0.0.1")}, {S("port"), int32_t{65535}}}), true},
      {"one past", MapOf({{S("host"), S("127.0.0.1")}, {S("port"), int32_t{65536}}}), false},
      {"70000", MapOf({{S("host"), S("127.0.0.1")}, {S("port"), int32_t{70000}}}), false},
      {"int64 cut into range", MapOf({{S("host"), S("h")}, {S("port"), int64_t{(int64_t{1} << 32) + 8080}}}), true},
      {"int64 cut out of range", MapOf({{S("host"), S("h")}, {S("port"), int64_t{0xFFFFFFFFLL}}}), false},
      {"empty host", MapOf({{S("host"), S("")}, {S("port"), int32_t{7897}}}), false},
      {"host bytes", MapOf({{S("host"), EncodableValue(std::vector<uint8_t>{'a'})}, {S("port"), 1}}), false},
      {"list", EncodableValue(EncodableList{S("127.0.0.1"), int32_t{7897}}), false},
  };
  for (const Case& c : cases) {
    const auto request = ReadEnableRequest(&c.args);
    // Streaming the case name labels which row of the table failed.
    EXPECT_EQ(request.has_value(), c.valid) << c.name;
  }
  // The upper bound 65535 is accepted, and a host name that is not an address is read back
  // unchanged.
  const EncodableValue local = MapOf({{S("host"), S("localhost")}, {S("port"), int32_t{65535}}});
  const auto request = ReadEnableRequest(&local);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->host, "localhost");
  EXPECT_EQ(request->port, 65535);
}

// A missing or wrong-typed "connected" reads as false, and a missing or wrong-typed "port" reads
// as 7897. The int32 value 1 is not taken as true, and the text "8080" is not parsed. An extra key
// such as "mode" is ignored. Only input that is not a map yields no request at all.
TEST(ChannelArguments, TunnelStateDefaults) {
  const EncodableValue empty = MapOf({});
  auto state = ReadTunnelStateRequest(&empty);
  ASSERT_TRUE(state.has_value());
  EXPECT_FALSE(state->connected);
  EXPECT_EQ(state->port, 7897);

  const EncodableValue wrong_types = MapOf({{S("connected"), int32_t{1}}, {S("port"), S("8080")}});
  state = ReadTunnelStateRequest(&wrong_types);
  ASSERT_TRUE(state.has_value());
  EXPECT_FALSE(state->connected);
  EXPECT_EQ(state->port, 7897);

  const EncodableValue connected = MapOf({{S("connected"), true}, {S("port"), int64_t{8080}}, {S("mode"), S("tun")}});
  state = ReadTunnelStateRequest(&connected);
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->connected);
  EXPECT_EQ(state->port, 8080);

  const EncodableValue list(EncodableList{true});
  EXPECT_FALSE(ReadTunnelStateRequest(&list).has_value());
  EXPECT_FALSE(ReadTunnelStateRequest(nullptr).has_value());
}

// The port range 1..65535 is enforced only when connected is true. A disconnected state carries
// ports such as 0 or 70000 through without refusal.
TEST(ChannelArguments, TunnelStatePortsOutsideTheRangeAreRefusedOnlyWhenConnecting) {
  struct Case {
    bool connected;
    int32_t port;
    bool valid;
  };
  const Case cases[] = {
      {true, 0, false}, {true, -1, false},   {true, 70000, false}, {true, 65536, false},
      {true, 1, true},  {true, 65535, true}, {false, 0, true},     {false, 70000, true},
  };
  for (const Case& c : cases) {
    // c.port is an int32_t, so each port reaches the reader as a 32-bit integer.
    const EncodableValue args = MapOf({{S("connected"), c.connected}, {S("port"), c.port}});
    EXPECT_EQ(ReadTunnelStateRequest(&args).has_value(), c.valid) << c.connected << " " << c.port;
  }
}

}  // namespace
}  // namespace vexa::osint
