#pragma once
// The standard binary wire format, with errors that say what is wrong and where.
//
// Layout: one type byte, then the payload. Sizes (string bytes, list and map entries,
// typed-list elements) take one byte below 254, else 254 and a little-endian uint16,
// else 255 and a little-endian uint32. Doubles and the elements of typed lists are
// aligned to their own size counted from the start of the message; padding is zero.
//
// Decoding never reads past the end: every size is checked against the bytes left
// before anything is read or reserved, nesting deeper than kMaxNesting is refused, and
// trailing bytes after a message are an error. Strings are carried as bytes: UTF-8 is
// not validated (the wire format promises UTF-8, the value type holds bytes, and
// refusing would lose a message that a later step may still use).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <flutter/encodable_value.h>

#include "common/error.h"

namespace flutter::wire {

enum class Tag : uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kLargeInt = 5,  // legacy hexadecimal big integer; refused
  kFloat64 = 6,
  kString = 7,
  kUInt8List = 8,
  kInt32List = 9,
  kInt64List = 10,
  kFloat64List = 11,
  kList = 12,
  kMap = 13,
  kFloat32List = 14,
};

inline constexpr int kMaxNesting = 256;

// Appends the encoding of `value` to `out`; alignment counts from out's start.
void EncodeValue(const EncodableValue& value, std::vector<uint8_t>& out);
std::vector<uint8_t> EncodeValue(const EncodableValue& value);

// One value filling the whole buffer.
vexa::Result<EncodableValue> DecodeValue(const uint8_t* data, size_t size);

struct DecodedCall {
  std::string method;
  EncodableValue arguments;
};
std::vector<uint8_t> EncodeCall(std::string_view method, const EncodableValue* arguments);
// A method name (a string) followed by the arguments value.
vexa::Result<DecodedCall> DecodeCall(const uint8_t* data, size_t size);

// A reply envelope: byte 0 and the value, or byte 1, code, message and details.
struct Envelope {
  bool success = true;
  EncodableValue value;    // success
  std::string code;        // error
  std::string message;     // error (null on the wire reads as empty)
  EncodableValue details;  // error
};
std::vector<uint8_t> EncodeSuccess(const EncodableValue* value);
std::vector<uint8_t> EncodeError(std::string_view code, std::string_view message, const EncodableValue* details);
// An empty reply is not an envelope (it means "not implemented"); callers check first.
vexa::Result<Envelope> DecodeEnvelope(const uint8_t* data, size_t size);

}  // namespace flutter::wire
