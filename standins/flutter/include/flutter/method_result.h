#pragma once
// The one answer to a method call.
//
// Exactly one of Success, Error or NotImplemented may be called, from any thread; a
// second answer is refused and logged, never sent. Subclasses implement the *Internal
// hooks, which run at most once.
#include <atomic>
#include <string>

#include "standins/flutter/codec/wrapper_log.h"

namespace flutter {

template <typename T>
class MethodResult {
 public:
  MethodResult() = default;
  virtual ~MethodResult() = default;
  MethodResult(const MethodResult&) = delete;
  MethodResult& operator=(const MethodResult&) = delete;

  void Success(const T& result) {
    if (Claim("Success")) SuccessInternal(&result);
  }
  void Success() {
    if (Claim("Success")) SuccessInternal(nullptr);
  }
  void Error(const std::string& error_code, const std::string& error_message = "") {
    if (Claim("Error")) ErrorInternal(error_code, error_message, nullptr);
  }
  void Error(const std::string& error_code, const std::string& error_message, const T& error_details) {
    if (Claim("Error")) ErrorInternal(error_code, error_message, &error_details);
  }
  // `error_details` may be null.
  void Error(const std::string& error_code, const std::string& error_message, const T* error_details) {
    if (Claim("Error")) ErrorInternal(error_code, error_message, error_details);
  }
  void NotImplemented() {
    if (Claim("NotImplemented")) NotImplementedInternal();
  }

  // True once an answer was given.
  bool answered() const { return answered_.load(); }

 protected:
  virtual void SuccessInternal(const T* result) = 0;
  virtual void ErrorInternal(const std::string& error_code, const std::string& error_message,
                             const T* error_details) = 0;
  virtual void NotImplementedInternal() = 0;

 private:
  bool Claim(const char* answer) {
    if (!answered_.exchange(true)) return true;
    internal::LogWrapperMessage(std::string("method result: second answer (") + answer + ") to the same call refused");
    return false;
  }

  std::atomic<bool> answered_{false};
};

}  // namespace flutter
