#pragma once
// The value type carried by the standard message and method codecs.
//
// EncodableValue is a std::variant subclass, so std::get, std::get_if,
// std::holds_alternative and std::visit work on it directly. Maps take any value as
// key and are ordered by the variant's own ordering (type index first, then value).
#include <any>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace flutter {

class EncodableValue;

// The order of map keys: by type first, then by value; lists and maps compare
// element-wise, and NaN sorts after every other number so the order stays strict.
// (A comparator of its own keeps the recursive variant out of C++20's synthesised
// three-way comparison, which cannot resolve a type that contains itself.)
struct EncodableValueLess {
  bool operator()(const EncodableValue& a, const EncodableValue& b) const;
};

using EncodableList = std::vector<EncodableValue>;
using EncodableMap = std::map<EncodableValue, EncodableValue, EncodableValueLess>;

namespace internal {
// The alternatives in wire-independent order; keep this order stable, code indexes it.
using EncodableValueVariant = std::variant<std::monostate, bool, int32_t, int64_t, double, std::string,
                                           std::vector<uint8_t>, std::vector<int32_t>, std::vector<int64_t>,
                                           std::vector<double>, EncodableList, EncodableMap, std::vector<float>>;
}  // namespace internal

class EncodableValue : public internal::EncodableValueVariant {
 public:
  using super = internal::EncodableValueVariant;

  EncodableValue() = default;
  EncodableValue(const EncodableValue&) = default;
  EncodableValue(EncodableValue&&) = default;
  EncodableValue& operator=(const EncodableValue&) = default;
  EncodableValue& operator=(EncodableValue&&) = default;

  // A string literal is a string, never a bool.
  explicit EncodableValue(const char* string) : super(std::string(string)) {}
  EncodableValue& operator=(const char* string) {
    super::operator=(std::string(string));
    return *this;
  }

  // Any alternative (or a value the variant converts without narrowing).
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, EncodableValue> && !std::is_same_v<std::decay_t<T>, const char*> &&
           !std::is_same_v<std::decay_t<T>, char*> &&
           std::is_constructible_v<super, T&&>) constexpr EncodableValue(T&& value)
      : super(std::forward<T>(value)) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(*this); }

  // The integer held, widened to 64 bits. Throws std::bad_variant_access when the
  // value is not an int32 or int64.
  int64_t LongValue() const {
    if (const auto* v = std::get_if<int32_t>(this)) return *v;
    return std::get<int64_t>(*this);
  }
};

namespace internal {
template <typename T>
bool ScalarLess(const T& a, const T& b) {
  if constexpr (std::is_floating_point_v<T>) {
    bool a_nan = a != a, b_nan = b != b;
    if (a_nan || b_nan) return !a_nan && b_nan;
  }
  return a < b;
}
template <typename T>
bool SequenceLess(const std::vector<T>& a, const std::vector<T>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (ScalarLess(a[i], b[i])) return true;
    if (ScalarLess(b[i], a[i])) return false;
  }
  return a.size() < b.size();
}
}  // namespace internal

inline bool EncodableValueLess::operator()(const EncodableValue& a, const EncodableValue& b) const {
  if (a.index() != b.index()) return a.index() < b.index();
  return std::visit(
      [&b](const auto& left) -> bool {
        using T = std::decay_t<decltype(left)>;
        const T& right = std::get<T>(b);
        if constexpr (std::is_same_v<T, std::monostate>) {
          return false;
        } else if constexpr (std::is_same_v<T, EncodableList>) {
          const EncodableValueLess less;
          for (size_t i = 0; i < left.size() && i < right.size(); ++i) {
            if (less(left[i], right[i])) return true;
            if (less(right[i], left[i])) return false;
          }
          return left.size() < right.size();
        } else if constexpr (std::is_same_v<T, EncodableMap>) {
          const EncodableValueLess less;
          auto l = left.begin();
          auto r = right.begin();
          for (; l != left.end() && r != right.end(); ++l, ++r) {
            if (less(l->first, r->first)) return true;
            if (less(r->first, l->first)) return false;
            if (less(l->second, r->second)) return true;
            if (less(r->second, l->second)) return false;
          }
          return left.size() < right.size();
        } else if constexpr (std::is_same_v<T, std::vector<uint8_t>> || std::is_same_v<T, std::vector<int32_t>> ||
                             std::is_same_v<T, std::vector<int64_t>> || std::is_same_v<T, std::vector<double>> ||
                             std::is_same_v<T, std::vector<float>>) {
          return internal::SequenceLess(left, right);
        } else {
          return internal::ScalarLess(left, right);
        }
      },
      static_cast<const EncodableValue::super&>(a));
}

}  // namespace flutter
