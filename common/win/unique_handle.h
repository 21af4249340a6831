#pragma once
// One move-only owner for every kind of Win32 resource handle. A kind is described by a
// traits type:
//
//   struct Traits {
//     using Handle = ...;                    // the raw handle type
//     static Handle Null();                  // the "no handle" value kept when empty
//     static bool IsValid(Handle h);         // whether `h` names a resource
//     void Close(Handle h) const;            // releases a valid handle
//   };
//
// Traits may carry state (a close function bound by name from a library loaded at run
// time); stateless traits cost nothing. Closing keeps the thread's last-error value, so
// an error read after a failed step survives the clean-up that follows it.
//
// Not thread-safe: an owner belongs to one thread at a time, like the handle it holds.
#include <windows.h>

#include <utility>

namespace vexa::win {

template <typename Traits>
class UniqueOwner {
 public:
  using Handle = typename Traits::Handle;

  UniqueOwner() = default;
  explicit UniqueOwner(Handle handle, Traits traits = Traits{})
      : handle_(Traits::IsValid(handle) ? handle : Traits::Null()), traits_(std::move(traits)) {}
  UniqueOwner(UniqueOwner&& other) noexcept : handle_(other.release()), traits_(std::move(other.traits_)) {}
  UniqueOwner& operator=(UniqueOwner&& other) noexcept {
    if (this != &other) {
      reset();
      traits_ = std::move(other.traits_);
      handle_ = other.release();
    }
    return *this;
  }
  UniqueOwner(const UniqueOwner&) = delete;
  UniqueOwner& operator=(const UniqueOwner&) = delete;
  ~UniqueOwner() { reset(); }

  Handle get() const { return handle_; }
  explicit operator bool() const { return Traits::IsValid(handle_); }

  // Gives the handle up without closing it.
  [[nodiscard]] Handle release() { return std::exchange(handle_, Traits::Null()); }

  // Closes the held handle (if any) and takes `handle`.
  void reset(Handle handle = Traits::Null()) {
    if (Traits::IsValid(handle_)) {
      const DWORD saved = GetLastError();
      traits_.Close(handle_);
      SetLastError(saved);
    }
    handle_ = Traits::IsValid(handle) ? handle : Traits::Null();
  }

  // For functions that hand a new handle back through an out-parameter
  // (RegOpenKeyExW, WTSQueryUserToken): closes the held one first.
  Handle* receive() {
    reset();
    return &handle_;
  }

 private:
  Handle handle_ = Traits::Null();
  [[no_unique_address]] Traits traits_{};
};

// Handles whose "none" is null only, closed by a fixed function.
template <typename H, auto CloseFn>
struct NullIsInvalidTraits {
  using Handle = H;
  static Handle Null() { return nullptr; }
  static bool IsValid(Handle h) { return h != nullptr; }
  void Close(Handle h) const { CloseFn(h); }
};

// Kernel object handles (file, event, mutex, process, thread, token, snapshot): both null
// and INVALID_HANDLE_VALUE mean "none", since Win32 returns either on failure.
struct KernelHandleTraits {
  using Handle = HANDLE;
  static Handle Null() { return nullptr; }
  static bool IsValid(Handle h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  void Close(Handle h) const { CloseHandle(h); }
};

// Handles closed by a function bound by name at run time (a library's own API): the
// traits hold that function.
template <typename H, typename Result>
struct BoundCloseTraits {
  using Handle = H;
  using CloseFunction = Result(WINAPI*)(H);
  CloseFunction close = nullptr;
  static Handle Null() { return nullptr; }
  static bool IsValid(Handle h) { return h != nullptr; }
  void Close(Handle h) const {
    if (close != nullptr) close(h);
  }
};

using UniqueHandle = UniqueOwner<KernelHandleTraits>;
using UniqueServiceHandle = UniqueOwner<NullIsInvalidTraits<SC_HANDLE, &CloseServiceHandle>>;
using UniqueModule = UniqueOwner<NullIsInvalidTraits<HMODULE, &FreeLibrary>>;
// An event-log source from RegisterEventSourceW.
using UniqueEventSource = UniqueOwner<NullIsInvalidTraits<HANDLE, &DeregisterEventSource>>;
// Memory the system allocated for the caller with LocalAlloc (security descriptors,
// SID texts).
using UniqueLocalMemory = UniqueOwner<NullIsInvalidTraits<HLOCAL, &LocalFree>>;
// A WinHTTP or WinINet handle; the library's close function is bound by name.
using UniqueInternetHandle = UniqueOwner<BoundCloseTraits<void*, BOOL>>;

}  // namespace vexa::win
