/*
 * Encodes EncodableValue trees into the standard binary wire format and decodes them back, with
 * method-call and reply-envelope framings built on top. Writer appends tagged values to a caller's
 * byte vector, and Reader walks a borrowed buffer with a cursor. Write and Read recurse through
 * lists and maps, one type byte per value. Every public decoder builds one Reader over the whole
 * buffer, reads its values in order and finishes with ExpectEnd, so leftover bytes fail the
 * decode. Alignment padding is measured from the start of the buffer on both sides, so a leading
 * envelope byte or method name shifts the padding identically when encoding and decoding.
 */
#include "standins/flutter/codec/wire_codec.h"

#include <cstring>
#include <limits>
#include <type_traits>

namespace flutter::wire {
namespace {

// ---- Writing ----------------------------------------------------------------------

class Writer {
 public:
  // Writes go straight into the caller's vector, which must outlive the Writer. Existing contents
  // stay and count toward alignment.
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}

  void Byte(uint8_t b) { out_.push_back(b); }
  void Bytes(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    out_.insert(out_.end(), p, p + size);
  }
  template <typename T>
  void Scalar(T v) {
    static_assert(std::is_arithmetic_v<T>);
    uint8_t raw[sizeof(T)];
    std::memcpy(raw, &v, sizeof(T));  // every supported target is little-endian
    Bytes(raw, sizeof(T));
  }
  // One byte covers 0 to 253; larger sizes take a marker byte and a little-endian count. For
  // example, 300 becomes 254, 0x2C, 0x01, and 70000 becomes 255 followed by four bytes.
  // Reader::Size decodes the same three forms.
  void Size(size_t size) {
    if (size < 254) {
      Byte(static_cast<uint8_t>(size));
    } else if (size <= 0xffff) {
      Byte(254);
      Scalar(static_cast<uint16_t>(size));
    } else {
      Byte(255);
      Scalar(static_cast<uint32_t>(size));
    }
  }
  // Pads with zero bytes until the vector's total length is a multiple of alignment. With 13 bytes
  // already written, Align(8) adds 3.
  void Align(size_t alignment) {
    while (out_.size() % alignment != 0) out_.push_back(0);
  }

 private:
  std::vector<uint8_t>& out_;
};

// Layout is the tag, the element count, padding to the element size (uint8 lists need none), then
// the elements' in-memory bytes. Example: an int32 list of three at the start of a buffer puts the
// tag at 0, the count at 1, two pad bytes, then 12 element bytes from offset 4. An empty list is
// still padded, matching ReadTypedList, which aligns before looking at the count.
template <typename T>
void WriteTypedList(Writer& w, Tag tag, const std::vector<T>& list) {
  w.Byte(static_cast<uint8_t>(tag));
  w.Size(list.size());
  if (sizeof(T) > 1) w.Align(sizeof(T));
  if (!list.empty()) w.Bytes(list.data(), list.size() * sizeof(T));
}

// Dispatches on the variant index, so each case number must match the EncodableValue alternative
// that the std::get in that case names. Index 12 is the float vector, written with the float32
// tag. Only doubles and typed-list elements are aligned; int32 and int64 follow their tag byte
// directly.
void Write(Writer& w, const EncodableValue& value) {
  switch (value.index()) {
    case 0:
      w.Byte(static_cast<uint8_t>(Tag::kNull));
      return;
    case 1:
      w.Byte(static_cast<uint8_t>(std::get<bool>(value) ? Tag::kTrue : Tag::kFalse));
      return;
    case 2:
      w.Byte(static_cast<uint8_t>(Tag::kInt32));
      w.Scalar(std::get<int32_t>(value));
      return;
    case 3:
      w.Byte(static_cast<uint8_t>(Tag::kInt64));
      w.Scalar(std::get<int64_t>(value));
      return;
    case 4:
      w.Byte(static_cast<uint8_t>(Tag::kFloat64));
      w.Align(8);
      w.Scalar(std::get<double>(value));
      return;
    // The size counts bytes, not characters, and the content is copied as is.
    case 5: {
      const auto& s = std::get<std::string>(value);
      w.Byte(static_cast<uint8_t>(Tag::kString));
      w.Size(s.size());
      w.Bytes(s.data(), s.size());
      return;
    }
    case 6:
      WriteTypedList(w, Tag::kUInt8List, std::get<std::vector<uint8_t>>(value));
      return;
    case 7:
      WriteTypedList(w, Tag::kInt32List, std::get<std::vector<int32_t>>(value));
      return;
    case 8:
      WriteTypedList(w, Tag::kInt64List, std::get<std::vector<int64_t>>(value));
      return;
    case 9:
      WriteTypedList(w, Tag::kFloat64List, std::get<std::vector<double>>(value));
      return;
    case 10: {
      const auto& list = std::get<EncodableList>(value);
      w.Byte(static_cast<uint8_t>(Tag::kList));
      w.Size(list.size());
      for (const auto& item : list) Write(w, item);
      return;
    }
    // Keys and values alternate, each a full tagged value, in the map's iteration order. The count
    // is of entries, not of values.
    case 11: {
      const auto& map = std::get<EncodableMap>(value);
      w.Byte(static_cast<uint8_t>(Tag::kMap));
      w.Size(map.size());
      for (const auto& [k, v] : map) {
        Write(w, k);
        Write(w, v);
      }
      return;
    }
    case 12:
      WriteTypedList(w, Tag::kFloat32List, std::get<std::vector<float>>(value));
      return;
  }
}

// ---- Reading ----------------------------------------------------------------------

class Reader {
 public:
  // The buffer is borrowed, not copied, and must stay valid while the Reader is used. pos_ is the
  // only state that changes.
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t offset() const { return pos_; }
  size_t left() const { return size_ - pos_; }
  bool AtEnd() const { return pos_ == size_; }

  // The reported offset is the cursor when the failure is noticed, usually just past the type or
  // size byte that led to it.
  vexa::Error Fail(const std::string& what) const {
    return vexa::Error{"standard codec: " + what + " at offset " + std::to_string(pos_)};
  }

  // Short reads return false and leave the cursor unchanged, so the caller's Fail reports the
  // offset where the missing data begins. Bytes and Scalar behave the same way.
  bool Byte(uint8_t& b) {
    if (left() < 1) return false;
    b = data_[pos_++];
    return true;
  }
  bool Bytes(void* dst, size_t n) {
    if (left() < n) return false;
    // memcpy is skipped for zero bytes because an empty vector or string may hand over a null
    // destination, which memcpy does not accept even with a zero count.
    if (n) std::memcpy(dst, data_ + pos_, n);
    pos_ += n;
    return true;
  }
  template <typename T>
  bool Scalar(T& v) {
    return Bytes(&v, sizeof(T));
  }
  // Bytes below 254 are the size itself. The 254 form widens a uint16, and the 255 form reads
  // straight into the uint32 result.
  bool Size(uint32_t& size) {
    uint8_t b;
    if (!Byte(b)) return false;
    if (b < 254) {
      size = b;
      return true;
    }
    if (b == 254) {
      uint16_t v;
      if (!Scalar(v)) return false;
      size = v;
      return true;
    }
    return Scalar(size);
  }
  // Skips padding without checking that it is zero. With the cursor at 2 and alignment 8, mod is 2
  // and 6 bytes are skipped; the call fails if fewer than 6 remain.
  bool Align(size_t alignment) {
    size_t mod = pos_ % alignment;
    if (mod == 0) return true;
    size_t pad = alignment - mod;
    if (left() < pad) return false;
    pos_ += pad;
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Shared by the five typed-list tags; name only feeds the error messages.
template <typename T>
vexa::Result<EncodableValue> ReadTypedList(Reader& r, const char* name) {
  uint32_t count;
  if (!r.Size(count)) return r.Fail(std::string("truncated size of ") + name);
  if (sizeof(T) > 1 && !r.Align(sizeof(T))) return r.Fail(std::string("truncated padding of ") + name);
  // The count is compared with r.left() / sizeof(T) rather than multiplied, so a huge count cannot
  // overflow and is refused before the vector is allocated. With 10 bytes left an int64 list
  // allows 1 element, so a count of 2 fails. After this check the Bytes call cannot come up short,
  // which is why its result is not looked at; size_t{count} widens before the multiplication.
  if (count > r.left() / sizeof(T)) {
    return r.Fail(std::string(name) + " of " + std::to_string(count) + " elements exceeds the " +
                  std::to_string(r.left()) + " bytes left");
  }
  std::vector<T> list(count);
  r.Bytes(list.data(), size_t{count} * sizeof(T));
  return EncodableValue(std::move(list));
}

// Depth grows by one per enclosing list or map, starting at 0 from ReadOne. Anything past
// kMaxNesting fails before its type byte is read, which bounds the stack used by deeply nested
// input. Any tag byte converts to Tag; values outside the enum match no case and end at the
// unknown-type failure after the switch.
vexa::Result<EncodableValue> Read(Reader& r, int depth) {
  if (depth > kMaxNesting) return r.Fail("nesting deeper than " + std::to_string(kMaxNesting));
  uint8_t tag;
  if (!r.Byte(tag)) return r.Fail("truncated: missing type byte");
  switch (static_cast<Tag>(tag)) {
    case Tag::kNull:
      return EncodableValue();
    case Tag::kTrue:
      return EncodableValue(true);
    case Tag::kFalse:
      return EncodableValue(false);
    case Tag::kInt32: {
      int32_t v;
      if (!r.Scalar(v)) return r.Fail("truncated int32");
      return EncodableValue(v);
    }
    case Tag::kInt64: {
      int64_t v;
      if (!r.Scalar(v)) return r.Fail("truncated int64");
      return EncodableValue(v);
    }
    case Tag::kFloat64: {
      double v;
      if (!r.Align(8) || !r.Scalar(v)) return r.Fail("truncated float64");
      return EncodableValue(v);
    }
    case Tag::kString: {
      uint32_t size;
      if (!r.Size(size)) return r.Fail("truncated string size");
      // The size is checked against the remaining bytes before the string is allocated, so an
      // oversized size cannot force a large allocation.
      if (size > r.left()) {
        return r.Fail("string of " + std::to_string(size) + " bytes exceeds the " + std::to_string(r.left()) +
                      " bytes left");
      }
      std::string s(size, '\0');
      r.Bytes(s.data(), size);
      return EncodableValue(std::move(s));
    }
    case Tag::kUInt8List:
      return ReadTypedList<uint8_t>(r, "uint8 list");
    case Tag::kInt32List:
      return ReadTypedList<int32_t>(r, "int32 list");
    case Tag::kInt64List:
      return ReadTypedList<int64_t>(r, "int64 list");
    case Tag::kFloat64List:
      return ReadTypedList<double>(r, "float64 list");
    case Tag::kFloat32List:
      return ReadTypedList<float>(r, "float32 list");
    case Tag::kList: {
      uint32_t count;
      if (!r.Size(count)) return r.Fail("truncated list size");
      // Every element takes at least its type byte.
      if (count > r.left()) {
        return r.Fail("list of " + std::to_string(count) + " elements exceeds the " + std::to_string(r.left()) +
                      " bytes left");
      }
      EncodableList list;
      // The reserve happens only after the count has been bounded by the bytes left, so it never
      // exceeds the input length.
      list.reserve(count);
      for (uint32_t i = 0; i < count; ++i) {
        auto item = Read(r, depth + 1);
        // The first failing element's error is returned unchanged, with its own offset; elements
        // read so far are discarded.
        if (!item) return item.error();
        list.push_back(std::move(item).value());
      }
      return EncodableValue(std::move(list));
    }
    case Tag::kMap: {
      uint32_t count;
      if (!r.Size(count)) return r.Fail("truncated map size");
      // Each entry needs at least a key type byte and a value type byte, hence the halving. With 5
      // bytes left at most 2 entries pass, so a count of 3 is refused.
      if (count > r.left() / 2) {
        return r.Fail("map of " + std::to_string(count) + " entries exceeds the " + std::to_string(r.left()) +
                      " bytes left");
      }
      EncodableMap map;
      for (uint32_t i = 0; i < count; ++i) {
        auto key = Read(r, depth + 1);
        if (!key) return key.error();
        auto value = Read(r, depth + 1);
        if (!value) return value.error();
        // A repeated key keeps its first value.
        map.emplace(std::move(key).value(), std::move(value).value());
      }
      return EncodableValue(std::move(map));
    }
    case Tag::kLargeInt:
      return r.Fail("unsupported type 5 (large integer)");
  }
  return r.Fail("unknown type " + std::to_string(tag));
}

// Every top-level value starts at depth 0, including each part of a call or envelope, so the
// nesting limit applies per part.
vexa::Result<EncodableValue> ReadOne(Reader& r) { return Read(r, 0); }

// Succeeds only when the cursor sits exactly at the end. Otherwise the message gives how many
// bytes were left over and the offset where they start.
vexa::Status ExpectEnd(const Reader& r) {
  if (r.AtEnd()) return vexa::Status::Ok();
  return r.Fail(std::to_string(r.left()) + " trailing bytes");
}

}  // namespace

// Appends, so several calls on one vector produce consecutive values whose padding counts from the
// vector's first byte. EncodeCall and the envelope encoders rely on this.
void EncodeValue(const EncodableValue& value, std::vector<uint8_t>& out) {
  Writer w(out);
  Write(w, value);
}

std::vector<uint8_t> EncodeValue(const EncodableValue& value) {
  std::vector<uint8_t> out;
  EncodeValue(value, out);
  return out;
}

// Fails on any decode error or on bytes left after the single value. An empty buffer fails with
// the missing type byte at offset 0.
vexa::Result<EncodableValue> DecodeValue(const uint8_t* data, size_t size) {
  Reader r(data, size);
  auto value = ReadOne(r);
  if (!value) return value.error();
  if (auto end = ExpectEnd(r); !end) return end.error();
  return value;
}

// A null arguments pointer is sent as the null value, so a decoder always finds two values.
std::vector<uint8_t> EncodeCall(std::string_view method, const EncodableValue* arguments) {
  std::vector<uint8_t> out;
  EncodeValue(EncodableValue(std::string(method)), out);
  EncodeValue(arguments ? *arguments : EncodableValue(), out);
  return out;
}

// Both values come from one Reader, so the arguments' alignment is counted from the buffer start,
// after the name, just as EncodeCall wrote it. Codec errors get the method-call context wrapped
// around them. The name check fails for any non-string value, including null.
vexa::Result<DecodedCall> DecodeCall(const uint8_t* data, size_t size) {
  Reader r(data, size);
  auto name = ReadOne(r);
  if (!name) return name.error().Wrap("method call");
  auto* method = std::get_if<std::string>(&name.value());
  if (!method) return vexa::Error{"method call: the method name is not a string"};
  auto arguments = ReadOne(r);
  if (!arguments) return arguments.error().Wrap("method call arguments");
  if (auto end = ExpectEnd(r); !end) return end.error().Wrap("method call");
  return DecodedCall{std::move(*method), std::move(arguments).value()};
}

// The braces make a one-byte vector holding 0, the success marker, not an empty vector. The
// value's alignment then counts that byte: a double reply puts its tag at 1, six zero pad bytes at
// 2 to 7, and the double at 8.
std::vector<uint8_t> EncodeSuccess(const EncodableValue* value) {
  std::vector<uint8_t> out{0};
  EncodeValue(value ? *value : EncodableValue(), out);
  return out;
}

// Same framing with marker 1 and three values: code, message and details. A null details pointer
// becomes the null value.
std::vector<uint8_t> EncodeError(std::string_view code, std::string_view message, const EncodableValue* details) {
  std::vector<uint8_t> out{1};
  EncodeValue(EncodableValue(std::string(code)), out);
  EncodeValue(EncodableValue(std::string(message)), out);
  EncodeValue(details ? *details : EncodableValue(), out);
  return out;
}

// The kind byte is read by the same Reader as the values that follow, which keeps alignment
// consistent with EncodeSuccess and EncodeError. Kinds other than 0 and 1 fail.
vexa::Result<Envelope> DecodeEnvelope(const uint8_t* data, size_t size) {
  Reader r(data, size);
  uint8_t kind;
  if (!r.Byte(kind)) return vexa::Error{"reply envelope: empty"};
  Envelope envelope;
  if (kind == 0) {
    auto value = ReadOne(r);
    if (!value) return value.error().Wrap("reply envelope");
    envelope.value = std::move(value).value();
  } else if (kind == 1) {
    envelope.success = false;
    auto code = ReadOne(r);
    if (!code) return code.error().Wrap("error envelope code");
    auto* code_string = std::get_if<std::string>(&code.value());
    if (!code_string) return vexa::Error{"error envelope: the code is not a string"};
    envelope.code = std::move(*code_string);
    auto message = ReadOne(r);
    if (!message) return message.error().Wrap("error envelope message");
    // A null message is accepted and leaves envelope.message empty; any other non-string type
    // fails. Details may be any value.
    if (auto* m = std::get_if<std::string>(&message.value())) {
      envelope.message = std::move(*m);
    } else if (!message->IsNull()) {
      return vexa::Error{"error envelope: the message is neither a string nor null"};
    }
    auto details = ReadOne(r);
    if (!details) return details.error().Wrap("error envelope details");
    envelope.details = std::move(details).value();
  } else {
    return vexa::Error{"reply envelope: unknown kind " + std::to_string(kind)};
  }
  if (auto end = ExpectEnd(r); !end) return end.error().Wrap("reply envelope");
  return envelope;
}

}  // namespace flutter::wire
