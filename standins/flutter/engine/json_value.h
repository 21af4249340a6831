#pragma once
// JSON <-> EncodableValue, as the UI script and its transcript use them.
//
// JSON to value: null, booleans and strings map to themselves; an integer becomes an
// int32 when it fits, else an int64 (beyond int64 is an error); a number with a
// fraction or exponent becomes a double; arrays become lists; objects become maps with
// string keys. Two one-member objects force a type: {"$int64": n} (n an integer) and
// {"$double": x} (x any number).
//
// Value to JSON (for the transcript): int32 and int64 both become JSON integers,
// doubles JSON numbers (non-finite ones {"$double": "nan" | "inf" | "-inf"}), typed
// lists arrays of numbers, maps whose keys are all strings objects, and any other map
// {"$map": [[key, value], ...]}. Strings that are not valid UTF-8 are written with
// U+FFFD in place of the bad bytes.
#include <nlohmann/json_fwd.hpp>

#include <flutter/encodable_value.h>

#include "common/error.h"

namespace flutter::script {

vexa::Result<EncodableValue> JsonToValue(const nlohmann::json& json);

nlohmann::json ValueToJson(const EncodableValue& value);

// One compact line of JSON without the newline; never throws.
std::string DumpJsonLine(const nlohmann::json& json);

}  // namespace flutter::script
