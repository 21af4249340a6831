#pragma once
// A kernel object handle (process, token, event, file); closed when it goes, keeping the
// last error intact. Move-only. Null and INVALID_HANDLE_VALUE both mean "none".
#include <windows.h>

#include <utility>

namespace helper::platform {

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : h_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_) {
      DWORD saved = GetLastError();
      CloseHandle(h_);
      SetLastError(saved);
      h_ = nullptr;
    }
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace helper::platform
