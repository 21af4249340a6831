#pragma once
// Errors as values. An Error carries a message that names the operation and the object
// ("set ipv4 address: <cause>") and, where one exists, the OS error code that caused it,
// so callers can tell results such as "already exists" and "not found" apart.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace vexa {

struct Error {
  std::string message;
  uint32_t code = 0;  // OS error code (Win32 or errno); 0 when there is none

  // Returns this error with `prefix` in front: Wrap("create adapter") -> "create adapter: <message>".
  [[nodiscard]] Error Wrap(std::string_view prefix) const { return Error{std::string(prefix) + ": " + message, code}; }
};

// A value or an Error. Minimal on purpose: ok(), value(), error(), operator bool.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// The result of an operation that returns nothing: success or an Error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)), failed_(true) {}
  static Status Ok() { return Status(); }
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace vexa
